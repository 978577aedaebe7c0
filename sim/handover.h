#pragma once
// What a boot left for the kernel, read back from the simulated RAM after
// the hand-over: each node's kernel info page with its memory descriptors,
// the module information block and each node's kernel options record. The
// text picture and the JSON (json_output.h) and SVG (svg_output.h) outputs
// are made from it.
//
// The pages are located the way a kernel's image declares them (program
// headers 16 and 17, else the info page's magic in a loaded segment and the
// options record in the page after it), independently of the bootstrapper's
// own search, so a picture also shows where the bootstrapper went wrong.
// Text from memory (names, command lines) is kept as it is shown: a record
// may hold anything, so bytes that are not printable ASCII read \xNN.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include "hostlib/host_io.h"

class Sim_memory;

struct Handover_descriptor
{
  std::uint64_t start, end; // end: the last byte
  std::uint64_t type, sub_type;
  bool flag;
};

struct Handover_info_page
{
  std::uint64_t address;
  unsigned node;
  std::uint32_t version;
  std::uint64_t root_pager_entry, root_task_entry, module_block;
  std::string platform_name;
  std::uint32_t descriptor_offset;
  std::vector<Handover_descriptor> descriptors;
};

struct Handover_module
{
  std::uint64_t flags;      // the record's kind: module, kernel, root pager, root task
  std::uint64_t start, end; // end: just past the last byte
  std::string cmdline; // at most cmdline_max bytes of it
  bool cmdline_cut;     // the record's command line goes on past them (or past the RAM)
  std::string md5;      // of [start, end) in RAM; empty when not asked for or outside it
};

// How much of a record's command line the hand-over reads.
constexpr std::size_t cmdline_max = 4096;

struct Handover_module_block
{
  std::uint64_t address;
  bool in_ram; // false: nothing more could be read
  std::uint32_t count;
  std::uint64_t records;
  std::vector<Handover_module> modules;
  bool cut; // a record lies outside the RAM; those before it are read
};

struct Handover_options
{
  std::uint64_t address;
  bool in_ram; // false: nothing more could be read
  std::uint32_t magic, version, node, flags;
  // Value fields mean something only when their flag says the kernel's
  // command line gave them.
  std::optional<std::uint32_t> kmemsize, tbuf_entries, out_buf;
  std::uint32_t uart_clock, uart_baud;
  std::uint16_t uart_irq;
  std::uint8_t uart_reg_shift, uart_access;
  std::uint64_t uart_base;
  std::uint64_t cpu_release_address;
  std::optional<std::string> kdx_cmd;
};

struct Handover_node
{
  unsigned node;
  std::optional<Handover_info_page> info_page;
  std::optional<Handover_options> options;
};

// An ELF module the boot loaded and where it went: a debugger finds its
// symbols at their link addresses plus the offset.
struct Handover_elf_module
{
  unsigned index; // in the image
  unsigned kind;  // kernel, root pager or root task
  unsigned node;
  std::uint64_t entry;             // the relocated entry
  std::uint64_t relocation_offset; // entry less the file's own (modulo 2^64)
};

struct Handover
{
  std::uint64_t entry;
  std::uint64_t relocation_offset;              // how far the kernel was moved
  std::vector<Handover_elf_module> elf_modules; // the kernel first (list_elf_modules)
  std::vector<Handover_node> nodes;
  std::optional<Handover_module_block> module_block; // one for all nodes
};

// kernel_elf: the kernel module's file as the image holds it; entry: the
// address the boot jumped to; nodes first_node and the count - 1 after it;
// digests: the MD5 of each module's contents in RAM. Throws Host_error
// when the kernel file cannot be read as the boot must have read it.
Handover read_handover(Sim_memory const &memory, Bytes_view kernel_elf, std::uint64_t entry,
                       unsigned first_node, unsigned node_count, bool digests);

// The entry an ELF module's file gives; throws Host_error for a file the
// boot's ELF reader refuses.
std::uint64_t elf_file_entry(Bytes_view file);

// The text picture.
void print_handover(std::FILE *out, Handover const &handover);

// "conventional", "reserved", ...: the names of the descriptor types.
const char *descriptor_type_name(std::uint64_t type);
// A record's kind by the name zqimage gives it; other flags as "flags 0xN".
std::string record_kind(std::uint64_t flags);
