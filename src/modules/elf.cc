// Scanning and loading the kernel, root pager and root task ELF images.
//
// A file is checked by its reader before anything in it is trusted (its
// header, its program header table and every segment that will be reserved
// or copied inside the module, address ranges that do not wrap); each step
// reports a bad file through its own message.
#include "modules/elf.h"

#include <cstring>
#include "ARCH-arm64/cpu.h"
#include "console/panic.h"
#include "console/stdio.h"
#include "formats/module_image.h"
#include "memory/phys.h"

namespace {

const char unknown_name[] = ".[Unknown]";

const char *module_name(Module_ref const &module)
{
  return module.name ? module.name : unknown_name;
}

unsigned floor_log2(std::uint64_t v) { return 63 - __builtin_clzll(v); }

struct Scan
{
  std::uint64_t lowest = ~0ull;
  std::uint64_t highest = 0;
  std::uint64_t largest_align = 1;
  bool has_dynamic = false;
  bool must_relocate = false;
};

void scan_segment(Scan *scan, Segment_info const &seg)
{
  if (seg.mem_size == 0)
    return;
  if (seg.segment_class() == Segment::class_dynamic)
    scan->has_dynamic = true;
  if (!seg.occupies_memory())
    return;

  Region r = Region::start_size(seg.phys, seg.mem_size);
  if (r.begin() < scan->lowest)
    scan->lowest = r.begin();
  if (r.end() > scan->highest)
    scan->highest = r.end();
  if (seg.align > scan->largest_align)
    scan->largest_align = seg.align;
  if (!ram.first_containing(r) || first_collision(r))
    scan->must_relocate = true;
}

// What the reserve and the load walk carry: where the image goes and, when a
// segment cannot go there, why.
struct Placing
{
  std::uint64_t offset;
  Region::Type type = Region::Gap; // reserve walk only
  Boot_status error;

  // Where the segment begins once shifted; false, with the cause noted, when
  // the offset would push it past the top of the address space.
  bool place(Segment_info const &seg, std::uint64_t *first)
  {
    if (placed_at(seg, offset, first))
      return true;
    error = Boot_status::Elf_segment_wraps;
    return false;
  }
};

int reserve_segment(Placing *placing, Module_ref const &module, Segment_info const &seg)
{
  std::uint64_t first;
  if (!seg.occupies_memory())
    return 0;
  if (!placing->place(seg, &first))
    return -1;

  Region::Type type = placing->type;
  Region r = Region::start_size(first, seg.mem_size, module_name(module), type,
                                type == Region::Root ? 7 : 0, type != Region::Kern);
  // What the tree's reservation block reserved gives way to a segment that
  // must lie here; an image that can move has been moved off it.
  regions.cut_out_named(r, memreserve_region_name);
  if (Region *taken = first_collision(r))
    regions.report_overlap(r, *taken);
  // Module contents that still lie here are moved away before loading.
  regions.add(r, true);
  return 0;
}

int load_segment(Placing *placing, Module_ref const &module, Segment_info const &seg)
{
  std::uint64_t target;
  if (!seg.occupies_memory())
    return 0;
  if (!placing->place(seg, &target))
    return -1;

  if (!ram.first_containing(Region::start_size(target, seg.mem_size)))
    {
      Stdio::printf("To be loaded binary region is out of memory region.\n");
      Stdio::printf(" Binary region: %lx - %lx\n", target, target + seg.mem_size);
      ram.print_ram_summary(false);
      panic("%s", Status_words(Boot_status::Segment_outside_ram).text);
    }

  // The file's bytes never overlap the segment's place (placement keeps the
  // modules off the reserved segments); memmove would stay right if they did
  // and costs no more than memcpy.
  auto *to = Phys::ptr<unsigned char>(target, seg.mem_size);
  std::memmove(to, Phys::ptr<const unsigned char>(module.start + seg.file_offset, seg.file_size),
               seg.file_size);
  std::memset(to + seg.file_size, 0, seg.mem_size - seg.file_size);
  cpu().sync_code(target, target + seg.mem_size);

  Region *r = regions.first_containing(Region(target, target));
  if (!r)
    {
      Stdio::printf("could not find %lx\n", target);
      regions.print_all();
      panic("Oops: region for module not found\n");
    }
  r->name(module_name(module));
  return 0;
}

}

Boot_status read_elf(Module_ref const &module, Elf_file *elf)
{
  std::uint64_t const size = module.size();
  return elf->read(Phys::ptr<const unsigned char>(module.start, size), size);
}

Region *first_collision(Region const &r)
{
  for (Region &e : regions)
    {
      if (e.name() == module_region_name || (e.type() == Region::Boot && e.sub_type() == 5))
        continue;
      if (e.overlaps(r))
        return &e;
    }
  return nullptr;
}

void scan_elf_module(Module_ref const &module, Region::Type type, std::uint64_t *offset,
                     unsigned node, std::uint64_t min_align)
{
  Scan scan;
  Attr::Entry reloc;
  scan.must_relocate
    = Attr::find(module.attrs, module.attrs_end, "reloc", &reloc) && reloc.value_len > 0;

  Stdio::printf("  Scanning %s\n", module.name);

  Elf_file elf;
  if (Boot_status const error = read_elf(module, &elf))
    panic("\nCould not gather load section infos (%s)", Status_words(error).text);
  elf.for_each_segment([&](Segment_info const &seg) {
    scan_segment(&scan, seg);
    return 0;
  });

  std::uint64_t shift = 0;
  if (scan.must_relocate && scan.has_dynamic && scan.lowest < scan.highest)
    {
      std::uint64_t align = scan.largest_align;
      if (align < min_align)
        align = min_align;
      std::uint64_t base = scan.lowest - scan.lowest % align;
      std::uint64_t place
        = mem_layout.lowest_free_in_ram(scan.highest + 1 - base, 0, ~0ull, floor_log2(align), node);
      if (!place)
        panic("Not enough free memory to load binary");
      shift = place - base; // modulo 2^64: the image may move down
    }
  *offset = shift;

  Placing reserve{shift, type, {}};
  if (elf.for_each_segment(
        [&](Segment_info const &seg) { return reserve_segment(&reserve, module, seg); }))
    panic("\n\nThis is an invalid binary, fix it (%s).", Status_words(reserve.error).text);
}

std::uint64_t load_elf_module(Module_ref const &module, const char *fallback, std::uint64_t offset)
{
  Stdio::printf("  Loading ");
  print_name_tail(module.name, fallback);
  if (offset)
    {
      bool up = static_cast<std::int64_t>(offset) > 0;
      Stdio::printf(" (offset %c0x%lx)", up ? '+' : '-', up ? offset : 0 - offset);
    }
  Stdio::printf("\n");

  Placing load{offset, Region::Gap, {}};
  Elf_file elf;
  Boot_status const error = read_elf(module, &elf);
  if (!error)
    elf.for_each_segment([&](Segment_info const &seg) { return load_segment(&load, module, seg); });
  if (error || load.error)
    panic("Can't load module (%s)\n", Status_words(error ? error : load.error).text);
  std::uint64_t const entry = elf.entry();

  // The file itself is no longer needed; it lies in a placed-module region.
  std::uint64_t file_end = round_up_to_page(module.end);
  if (!regions.cut_out(Region(module.start, file_end - 1)))
    regions.cut_out(Region(module.start, module.end - 1));

  return entry + offset;
}
