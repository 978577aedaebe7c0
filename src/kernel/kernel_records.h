#pragma once
// Where a node's kernel info page and kernel options record lie in the
// loaded kernel, and whether the boot can take them: the boot's rules,
// written once for its steps (find_kip, init_kip, find_kernel_options) and
// for the image builder's check, each over the kernel's memory as it sees
// it. Nothing here prints or stops; a status says what the boot stops with.

#include <cstddef>
#include <cstdint>
#include "formats/elf.h"
#include "formats/status.h"

// The kernel's loaded memory: for the boot its Kern regions over physical
// memory, for the check the file laid out by its loadable segments.
class Kernel_memory
{
public:
  // Whether all size bytes from first are the kernel's; `what` ("Kernel info
  // page", "Kernel options record") names what was looked for there.
  virtual bool holds(std::uint64_t first, std::uint64_t size, const char *what) const = 0;
  // The size bytes at address, inside the kernel's memory.
  virtual void read(std::uint64_t address, void *out, std::size_t size) const = 0;
  // The i-th stretch [*first, *last] of the kernel's memory, in address
  // order; false past the last.
  virtual bool stretch(unsigned i, std::uint64_t *first, std::uint64_t *last) const = 0;

protected:
  ~Kernel_memory() = default;
};

// Where a record was found, and how: through its program header, or (the
// info page of an older kernel) by its magic.
struct Record_place
{
  std::uint64_t address = 0;
  bool via_elf = false;
};

// Node's kernel info page. With a program header of type 16 (its segment
// moved by offset): the first page of the node, the pages running up from
// the segment's start, none past the first whose fixed part is not the
// kernel's (Kip_not_in_segment, Kip_segment_leaves_kernel with where it
// pointed). Without: the first page boundary in the kernel's memory holding
// the magic whose fixed part is the kernel's, for every node alike
// (Kip_no_magic_page).
Boot_status find_info_page(Elf_file const &kernel, std::uint64_t offset, unsigned node,
                           Kernel_memory const &memory, Record_place *found);

// Whether the boot takes the info page at `page`: its version (Kip_version)
// and where its descriptors begin (Kip_descriptors_in_fixed_part).
Boot_status check_info_page(Kernel_memory const &memory, std::uint64_t page);

// Where node's kernel options record is looked for. With a program header
// of type 17 (its segment moved by offset): the node's record, the records
// running up from the segment's start, none past the first that is not the
// kernel's (Kopt_not_in_segment, Kopt_segment_leaves_kernel with where it
// pointed). Without: the first page boundary past the fixed part of the
// info page, taken as it is (check_options_record says whether it is one).
Boot_status find_options_record(Elf_file const &kernel, std::uint64_t offset, unsigned node,
                                std::uint64_t info_page, Kernel_memory const &memory,
                                Record_place *found);

// Whether the boot takes the record at `record`: the kernel's, with the
// magic (Kopt_missing, with the address), and of the version it knows
// (Kopt_version).
Boot_status check_options_record(Kernel_memory const &memory, std::uint64_t record);
