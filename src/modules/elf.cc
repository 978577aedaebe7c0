// Scanning and loading the kernel, root pager and root task ELF images.
//
// A file is checked before anything in it is trusted: its header, its program
// header table and every segment that will be reserved or copied must lie
// inside the module and describe address ranges that do not wrap. Each walk
// reports a bad file through its own message.
#include "modules/elf.h"

#include <cstddef>
#include <cstring>
#include "ARCH-arm64/cpu.h"
#include "console/panic.h"
#include "console/stdio.h"
#include "formats/le.h"
#include "formats/module_image.h"
#include "memory/phys.h"

namespace {

// The ELF64 header fields this loader reads.
namespace Ehdr {
constexpr std::size_t size = 64;
constexpr std::size_t ident_class = 4;
constexpr std::size_t ident_data = 5;
constexpr std::size_t machine = 0x12;
constexpr std::size_t entry = 0x18;
constexpr std::size_t phoff = 0x20;
constexpr std::size_t phentsize = 0x36;
constexpr std::size_t phnum = 0x38;

constexpr unsigned char class_64 = 2;
constexpr unsigned char data_little_endian = 1;
constexpr std::uint16_t machine_aarch64 = 183;
}

// The ELF64 program header.
namespace Phdr {
constexpr std::size_t size = 56;
constexpr std::size_t type = 0x00;
constexpr std::size_t flags = 0x04;
constexpr std::size_t offset = 0x08;
constexpr std::size_t vaddr = 0x10;
constexpr std::size_t paddr = 0x18;
constexpr std::size_t filesz = 0x20;
constexpr std::size_t memsz = 0x28;
constexpr std::size_t align = 0x30;

constexpr std::uint32_t pt_null = 0;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_dynamic = 2;

constexpr std::uint32_t pf_x = 1;
constexpr std::uint32_t pf_w = 2;
constexpr std::uint32_t pf_r = 4;
}

const char no_elf[] = "no ELF executable";
const char wrong_arch[] = "wrong ELF architecture";
const char headers_outside[] = "program headers outside the file";
const char segment_outside[] = "segment outside the file";
const char file_above_memory[] = "file size above memory size";
const char segment_wraps[] = "segment wraps the address space";
const char unknown_name[] = ".[Unknown]";

std::uint32_t segment_kind(std::uint32_t type, std::uint32_t flags)
{
  std::uint32_t kind = 0;
  if (flags & Phdr::pf_r)
    kind |= Segment::readable;
  if (flags & Phdr::pf_w)
    kind |= Segment::writable;
  if (flags & Phdr::pf_x)
    kind |= Segment::executable;

  switch (type)
    {
    case Phdr::pt_load: kind |= Segment::loadable; break;
    case Phdr::pt_dynamic: kind |= Segment::class_dynamic << Segment::class_shift; break;
    case ZQ_PT_KERNEL_INFO: kind |= Segment::class_kernel_info << Segment::class_shift; break;
    case ZQ_PT_KERNEL_OPTIONS: kind |= Segment::class_kernel_options << Segment::class_shift; break;
    default: break;
    }
  return kind;
}

std::uint32_t segment_class(Segment_info const &seg)
{
  return (seg.kind & Segment::class_mask) >> Segment::class_shift;
}

// A segment the scan reserves and the load copies. The loading steps look at
// bit 8 of the kind word only.
bool occupies_memory(Segment_info const &seg)
{
  return (seg.kind & Segment::loaded_bit) && seg.mem_size > 0;
}

// Where the segment's memory begins once shifted by offset; false when its
// range would run past the top of the address space (its exclusive end must
// be an address, as the load report prints it).
bool placed_at(Segment_info const &seg, std::uint64_t offset, std::uint64_t *first)
{
  *first = seg.phys + offset;
  return seg.mem_size <= ~0ull - *first;
}

Segment_info read_program_header(const unsigned char *ph)
{
  Segment_info seg;
  seg.file_offset = Le::load<std::uint64_t>(ph + Phdr::offset);
  seg.file_size = Le::load<std::uint64_t>(ph + Phdr::filesz);
  seg.phys = Le::load<std::uint64_t>(ph + Phdr::paddr);
  seg.virt = Le::load<std::uint64_t>(ph + Phdr::vaddr);
  seg.mem_size = Le::load<std::uint64_t>(ph + Phdr::memsz);
  seg.align = Le::load<std::uint64_t>(ph + Phdr::align);
  seg.kind = segment_kind(Le::load<std::uint32_t>(ph + Phdr::type),
                          Le::load<std::uint32_t>(ph + Phdr::flags));
  return seg;
}

// The program header table of a checked file.
struct Program_headers
{
  const unsigned char *first;
  std::uint16_t count;
  std::uint16_t entry_size;

  const unsigned char *at(unsigned i) const { return first + std::size_t(i) * entry_size; }
  std::uint32_t type(unsigned i) const { return Le::load<std::uint32_t>(at(i) + Phdr::type); }
};

// Checks everything the walks rely on; the cause of the first failure, or
// nullptr for a sound file.
const char *check_elf(Module_ref const &module, Program_headers *table)
{
  std::uint64_t size = module.size();
  const unsigned char *file = Phys::ptr<const unsigned char>(module.start, size);

  if (size < Ehdr::size || std::memcmp(file, "\177ELF", 4) != 0)
    return no_elf;
  if (file[Ehdr::ident_class] != Ehdr::class_64
      || file[Ehdr::ident_data] != Ehdr::data_little_endian
      || Le::load<std::uint16_t>(file + Ehdr::machine) != Ehdr::machine_aarch64)
    return wrong_arch;

  std::uint64_t phoff = Le::load<std::uint64_t>(file + Ehdr::phoff);
  table->count = Le::load<std::uint16_t>(file + Ehdr::phnum);
  table->entry_size = Le::load<std::uint16_t>(file + Ehdr::phentsize);
  std::uint64_t table_size = std::uint64_t(table->count) * table->entry_size;
  if (table->count && (table->entry_size < Phdr::size || phoff > size || table_size > size - phoff))
    return headers_outside;
  table->first = table->count ? file + phoff : nullptr;

  for (unsigned i = 0; i < table->count; ++i)
    {
      if (table->type(i) == Phdr::pt_null)
        continue;
      Segment_info seg = read_program_header(table->at(i));
      if (!occupies_memory(seg))
        continue;
      if (seg.file_offset > size || seg.file_size > size - seg.file_offset)
        return segment_outside;
      if (seg.file_size > seg.mem_size)
        return file_above_memory;
      std::uint64_t first;
      if (!placed_at(seg, 0, &first))
        return segment_wraps;
    }
  return nullptr;
}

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

int scan_segment(void *context, Module_ref const &, Segment_info const &seg)
{
  auto *scan = static_cast<Scan *>(context);
  if (seg.mem_size == 0)
    return 0;
  if (segment_class(seg) == Segment::class_dynamic)
    scan->has_dynamic = true;
  if (!occupies_memory(seg))
    return 0;

  Region r = Region::start_size(seg.phys, seg.mem_size);
  if (r.begin() < scan->lowest)
    scan->lowest = r.begin();
  if (r.end() > scan->highest)
    scan->highest = r.end();
  if (seg.align > scan->largest_align)
    scan->largest_align = seg.align;
  if (!ram.first_containing(r) || first_collision(r))
    scan->must_relocate = true;
  return 0;
}

// What the reserve and the load walk carry: where the image goes and, when a
// segment cannot go there, why.
struct Placing
{
  std::uint64_t offset;
  Region::Type type = Region::Gap; // reserve walk only
  const char *error = "";

  // Where the segment begins once shifted; false, with the cause noted, when
  // the offset would push it past the top of the address space.
  bool place(Segment_info const &seg, std::uint64_t *first)
  {
    if (placed_at(seg, offset, first))
      return true;
    error = segment_wraps;
    return false;
  }
};

int reserve_segment(void *context, Module_ref const &module, Segment_info const &seg)
{
  auto *placing = static_cast<Placing *>(context);
  std::uint64_t first;
  if (!occupies_memory(seg))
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

int load_segment(void *context, Module_ref const &module, Segment_info const &seg)
{
  auto *placing = static_cast<Placing *>(context);
  std::uint64_t target;
  if (!occupies_memory(seg))
    return 0;
  if (!placing->place(seg, &target))
    return -1;

  if (!ram.first_containing(Region::start_size(target, seg.mem_size)))
    {
      Stdio::printf("To be loaded binary region is out of memory region.\n");
      Stdio::printf(" Binary region: %lx - %lx\n", target, target + seg.mem_size);
      ram.print_ram_summary(false);
      panic("Binary outside memory");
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

// The walk's error text, or the callback's when the callback stopped it.
const char *walk_error(const char *walk, Placing const &placing)
{
  return *walk ? walk : placing.error;
}

}

int walk_segments(Module_ref const &module, Segment_callback callback, void *context,
                  const char **error, std::uint64_t *entry)
{
  *error = "";
  Program_headers table;
  if (const char *why = check_elf(module, &table))
    {
      *error = why;
      return -1;
    }

  if (entry)
    *entry = Le::load<std::uint64_t>(Phys::ptr<const unsigned char>(module.start) + Ehdr::entry);

  for (unsigned i = 0; i < table.count; ++i)
    {
      if (table.type(i) == Phdr::pt_null)
        continue;
      if (int result = callback(context, module, read_program_header(table.at(i))))
        return result;
    }
  return 0;
}

int find_segment_of_class(void *class_search, Module_ref const &, Segment_info const &seg)
{
  auto *search = static_cast<Class_search *>(class_search);
  if ((seg.kind & Segment::class_mask) != search->wanted)
    return 0;
  search->phys = seg.phys;
  search->mem_size = seg.mem_size;
  return 1;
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

  const char *error;
  if (walk_segments(module, scan_segment, &scan, &error, nullptr))
    panic("\nCould not gather load section infos (%s)", error);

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

  Placing reserve{shift, type};
  if (walk_segments(module, reserve_segment, &reserve, &error, nullptr))
    panic("\n\nThis is an invalid binary, fix it (%s).", walk_error(error, reserve));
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

  Placing load{offset};
  std::uint64_t entry = 0;
  const char *error;
  if (walk_segments(module, load_segment, &load, &error, &entry))
    panic("Can't load module (%s)\n", walk_error(error, load));

  // The file itself is no longer needed; it lies in a placed-module region.
  std::uint64_t file_end = round_up_to_page(module.end);
  if (!regions.cut_out(Region(module.start, file_end - 1)))
    regions.cut_out(Region(module.start, module.end - 1));

  return entry + offset;
}
