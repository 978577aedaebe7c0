#pragma once
// Scanning and loading the kernel, root pager and root task ELF images.

#include <cstdint>
#include "modules/boot_modules.h"
#include "memory/region.h"

// Segment kind word made by the walk for each program header.
namespace Segment {
constexpr std::uint32_t readable = 1u << 0;
constexpr std::uint32_t writable = 1u << 1;
constexpr std::uint32_t executable = 1u << 2;
constexpr std::uint32_t loadable = 3u << 8;
constexpr std::uint32_t loaded_bit = 1u << 8; // the one bit of loadable the loading steps test
constexpr std::uint32_t class_shift = 16;
constexpr std::uint32_t class_mask = 0xffu << class_shift;
constexpr std::uint32_t class_dynamic = 0x01;
constexpr std::uint32_t class_kernel_info = 0x10;
constexpr std::uint32_t class_kernel_options = 0x11;
}

struct Segment_info
{
  std::uint64_t file_offset;
  std::uint64_t file_size;
  std::uint64_t phys;
  std::uint64_t virt;
  std::uint64_t mem_size;
  std::uint64_t align;
  std::uint32_t kind;
};

using Segment_callback = int (*)(void *context, Module_ref const &module, Segment_info const &seg);

// Checks the ELF header of `module` and calls `callback` for every program
// header whose type is not 0. Returns the callback's first non-zero result,
// -1 for a header failure (error text set), else 0 (error text empty).
int walk_segments(Module_ref const &module, Segment_callback callback, void *context,
                  const char **error, std::uint64_t *entry);

struct Class_search
{
  std::uint32_t wanted; // e.g. 0x100000 for the info page
  std::uint64_t phys = 0;
  std::uint64_t mem_size = 0;
};
int find_segment_of_class(void *class_search, Module_ref const &module, Segment_info const &seg);

// Reserves the image's segments as regions of `type`. An image that must move
// (its "reloc" attribute, or segments off RAM or on taken memory) and can (a
// dynamic segment) is placed in free RAM of `node`, aligned to its largest
// segment alignment but at least to min_align; *offset is how far it moved.
void scan_elf_module(Module_ref const &module, Region::Type type, std::uint64_t *offset,
                     unsigned node, std::uint64_t min_align);
// Copies the segments, shifted by offset, names their regions after the
// module and releases the file's memory. Returns the shifted entry address.
std::uint64_t load_elf_module(Module_ref const &module, const char *fallback, std::uint64_t offset);
// The first region of the regions list that r would lie on; module contents
// (".Module") and Boot regions of sub-type 5 do not count.
Region *first_collision(Region const &r);
