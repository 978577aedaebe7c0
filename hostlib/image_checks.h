#pragma once
// What the boot of a packed image would stumble over, found on the host
// before any board sees it. The bootstrapper's own code decides wherever it
// can: its ELF reader, its search for the kernel's records, its nodes rule,
// its options record and the room of its lists are linked in, and a finding
// quotes the words of the status the boot would stop on.
//
// A finding warns; it does not make the image unbootable by itself (the boot
// decides), which is why zqimage pack still writes the image.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "hostlib/board_catalogue.h"
#include "hostlib/image_reader.h"

// Every finding of the image, one sentence each; empty when there is none:
// - an image info record whose end of the bootstrapper or attribute block
//   is the image's own start (the boot stops when it is loaded at 0);
// - no kernel module for node 0 (the boot's first node on every board here);
// - a root pager or root task listed before the kernel (record 0 of the
//   module list, whose command line the kernel gets, is the first of the three);
// - a kernel, root pager or root task that the ELF walk refuses;
// - a kernel without an info page or options record where the boot looks
//   for them, or with a version the boot refuses;
// - a "nodes" attribute with an item the nodes rule rejects;
// - unknown or malformed options in the bootstrapper's command line;
// - more modules than the regions list, the module placement or the module
//   list take (with the Pi 5's tree, 128 modules are one too many), more
//   -mem= banks than the RAM list holds.
// `boards` are the board families the image is meant for ("rpi3", "rpi4",
// "rpi5"; empty: every board), as `catalogue` (null: the installed one)
// describes them: a finding that applies only to other boards is left out.
std::vector<std::string> check_image(Packed_image const &image,
                                     std::vector<std::string> const &boards = {},
                                     Board_catalogue const *catalogue = nullptr);

// A stretch [first, last] of addresses.
using Address_stretch = std::pair<std::uint64_t, std::uint64_t>;
// The stretches in address order, those that touch or overlap as one: a
// kernel's loaded segments as the boot's regions of the kernel hold them,
// for the search of its records over a file or a RAM (Kernel_memory).
std::vector<Address_stretch> joined_stretches(std::vector<Address_stretch> stretches);

// The findings of the bootstrapper's command line alone.
std::vector<std::string> check_bootstrap_cmdline(std::string const &cmdline);
