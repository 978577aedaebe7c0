#pragma once
// The picture of what a boot left for the kernel, read back from the
// simulated RAM after the hand-over: each node's kernel info page with its
// memory descriptors, the module information block and each node's kernel
// options record.
//
// The pages are located the way a kernel's image declares them (program
// headers 16 and 17, else the info page's magic in a loaded segment and the
// options record in the page after it), independently of the bootstrapper's
// own search, so a picture also shows where the bootstrapper went wrong.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Sim_memory;

struct Handover_error
{
  std::string message;
};

// kernel_elf: the kernel module's file as the image holds it; entry: the
// address the boot jumped to; nodes first_node and the count - 1 after it.
// Throws Handover_error when the kernel file cannot be read as the boot must
// have read it.
void print_handover(std::FILE *out, Sim_memory const &memory,
                    std::vector<std::uint8_t> const &kernel_elf, std::uint64_t entry,
                    unsigned first_node, unsigned node_count);
