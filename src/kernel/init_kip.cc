// The kernel info page of each node: finding it in the loaded kernel, giving
// later nodes the first node's version strings, and filling in what the
// kernel needs at start (memory descriptors, entries, the module list).
#include "kernel/init_kip.h"

#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "kernel/kernel_records.h"
#include "modules/elf.h"
#include "formats/le.h"
#include "memory/phys.h"

namespace {

using Kip = zq_kernel_info_t;

constexpr std::uint64_t kib_mask = 0x3ff;

// A page found through the program header lies where the kernel put it, on
// any byte: its fields are only ever copied out and in (Le::Field).
Kip *page_at(std::uint64_t page) { return Phys::ptr<Kip>(page); }

unsigned char *bytes_of(Kip *kip) { return reinterpret_cast<unsigned char *>(kip); }

// The kernel's memory as the boot sees it once the kernel is loaded: its
// Kern regions, where its segments were reserved after any relocation.
class Loaded_kernel_memory : public Kernel_memory
{
public:
  bool holds(std::uint64_t first, std::uint64_t size, const char *what) const override
  {
    return in_kernel_memory(first, size, what);
  }

  void read(std::uint64_t address, void *out, std::size_t size) const override
  {
    std::memcpy(out, Phys::ptr(address, size), size);
  }

  bool stretch(unsigned i, std::uint64_t *first, std::uint64_t *last) const override
  {
    for (Region const &r : regions)
      if (r.type() == Region::Kern && i-- == 0)
        {
          *first = r.begin();
          *last = r.end();
          return true;
        }
    return false;
  }
};

Loaded_kernel_memory const loaded_kernel;

// Descriptor type of a regions-list entry; 0 for the types the kernel is not told of.
std::uint64_t descriptor_type(Region const &r)
{
  switch (r.type())
    {
    case Region::Gap:
    case Region::Boot:
    case Region::Ram: return 0;
    case Region::Anchor: return ZQ_MEMORY_DEDICATED;
    case Region::Root: return ZQ_MEMORY_BOOTLOADER;
    case Region::Arch: return ZQ_MEMORY_ARCH;
    case Region::Info: return ZQ_MEMORY_INFO;
    case Region::Kern:
    default: // a type this list does not name is reserved memory all the same
      return ZQ_MEMORY_RESERVED;
    }
}

bool sub_type_described(std::uint64_t type)
{
  return type == ZQ_MEMORY_BOOTLOADER || type == ZQ_MEMORY_ARCH || type == ZQ_MEMORY_INFO;
}

// A RAM descriptor covers the whole KiB inside its entry. An entry holding
// no whole KiB (a tiny "-mem=" bank) gets none: its descriptor would end
// below its start. Counted in KiB, so that an entry ending at the top of the
// address space needs no end + 1.
bool ram_descriptor(Region const &r, std::uint64_t *first, std::uint64_t *last)
{
  std::uint64_t const first_kib = (r.begin() >> 10) + ((r.begin() & kib_mask) != 0);
  std::uint64_t const end_kib = (r.end() >> 10) + ((r.end() & kib_mask) == kib_mask);
  if (end_kib <= first_kib)
    return false;
  *first = (first_kib << 10) | ZQ_MEMORY_CONVENTIONAL;
  *last = (end_kib << 10) - 1; // 2^64 - 1 for the last KiB: the shift wraps to 0
  return true;
}

unsigned descriptors_needed(Region_list const &ram_list, Region_list const &region_list)
{
  unsigned n = 0;
  std::uint64_t first, last;
  for (Region const &r : ram_list)
    if (ram_descriptor(r, &first, &last))
      ++n;
  for (Region const &r : region_list)
    if (descriptor_type(r))
      ++n;
  return n;
}

void store_descriptor(unsigned char *&md, std::uint64_t first, std::uint64_t last)
{
  Le::store<std::uint64_t>(md, first);
  Le::store<std::uint64_t>(md + 8, last);
  md += sizeof(zq_memory_descriptor_t);
}

}

bool in_kernel_memory(std::uint64_t first, std::uint64_t size, const char *what)
{
  if (first <= ~0ull - (size - 1) && regions.covers(Region(first, first + size - 1), Region::Kern))
    return true;
  Stdio::printf("  %s at %lx lies outside the kernel's memory\n", what,
                static_cast<unsigned long>(first));
  return false;
}

Kernel_memory const &loaded_kernel_memory() { return loaded_kernel; }

zq_kernel_info_t *find_kip(Module_ref const &kernel, std::uint64_t offset, unsigned node)
{
  Elf_file elf;
  read_elf(kernel, &elf); // a file the reader refuses has no program header to go by
  Record_place page;
  Boot_status const status = find_info_page(elf, offset, node, loaded_kernel, &page);
  if (status.code == Boot_status::Kip_no_magic_page)
    panic("%s", Status_words(status).text);
  if (status)
    return nullptr;
  if (page.via_elf)
    Stdio::printf("  found node %u kernel info page (via ELF) at %p\n", node,
                  reinterpret_cast<void *>(page.address));
  else
    Stdio::printf("  found kernel info page at %lx\n", static_cast<unsigned long>(page.address));
  return page_at(page.address);
}

std::size_t kernel_part_of_page(zq_kernel_info_t const *kip)
{
  // The kernel's bytes run on from the page's fixed part, which is the
  // kernel's: the largest size that is still covered.
  std::uint64_t const page = Phys::addr(kip);
  std::size_t covered = 0, beyond = ZQ_KIP_PAGE_SIZE + 1;
  while (beyond - covered > 1)
    {
      std::size_t const size = covered + (beyond - covered) / 2;
      if (page <= ~0ull - (size - 1) && regions.covers(Region(page, page + size - 1), Region::Kern))
        covered = size;
      else
        beyond = size;
    }
  return covered;
}

void copy_version_strings(zq_kernel_info_t const *first, zq_kernel_info_t *further,
                          std::size_t size)
{
  std::size_t const begin = zq_kip_version_strings_begin(first);
  std::size_t end = begin;
  for (std::size_t n; (n = zq_kip_version_string_length_within(first, end, size)) != 0;)
    end += n + 1;
  std::memcpy(reinterpret_cast<unsigned char *>(further) + begin,
              reinterpret_cast<unsigned char const *>(first) + begin, end - begin);
  Le::store(further, LE_FIELD(Kip, version_strings),
            Le::load(first, LE_FIELD(Kip, version_strings)));
}

void init_kip(zq_kernel_info_t *kip, boot_info_t *boot_info, zqutil_zqmod_info *mbi,
              Region_list *ram_list, Region_list *region_list)
{
  Boot_status const page = check_info_page(loaded_kernel, Phys::addr(kip));
  if (page.code == Boot_status::Kip_version)
    panic("%s", Status_words(page).text);
  check(page.code != Boot_status::Kip_descriptors_in_fixed_part,
        Status_words(Boot_status::Kip_descriptors_in_fixed_part).text,
        Assert_site{"pkg/bootstrap/server/src/init_kip", __LINE__,
                    "void init_kip(zq_kernel_info_t*, boot_info_t*, zqutil_zqmod_info*, "
                    "Region_list*, Region_list*)"});

  std::uint32_t const md_offset = Le::load(kip, LE_FIELD(Kip, descriptor_offset));
  // Count before writing: the descriptors must end inside the page, and
  // nothing past it belongs to this page.
  unsigned const needed = descriptors_needed(*ram_list, *region_list);
  unsigned const fit
    = md_offset < ZQ_KIP_PAGE_SIZE ? static_cast<unsigned>((ZQ_KIP_PAGE_SIZE - md_offset) / 16) : 0;
  if (needed > fit)
    panic("Too many memory descriptors for the kernel info page: %u needed, %u fit", needed, fit);
  // What is written must be the kernel's, as the page's fixed part is: a
  // page may end where the kernel's memory does, before the page's end.
  std::uint64_t const descriptors = Phys::addr(kip) + md_offset;
  if (needed
      && !in_kernel_memory(descriptors, std::uint64_t{needed} * sizeof(zq_memory_descriptor_t),
                           "Memory descriptor area"))
    panic("The kernel's memory holds fewer than the %u memory descriptors of the kernel info page",
          needed);

  unsigned char *md = bytes_of(kip) + md_offset;
  for (Region const &r : *ram_list)
    {
      std::uint64_t first, last;
      if (ram_descriptor(r, &first, &last))
        store_descriptor(md, first, last);
    }

  for (Region const &r : *region_list)
    {
      std::uint64_t const type = descriptor_type(r);
      if (!type)
        continue;
      std::uint64_t const sub = sub_type_described(type) ? (r.sub_type() & 0xfu) : 0;
      store_descriptor(md,
                       (r.begin() & ~kib_mask) | (std::uint64_t(r.flag()) << 8) | (sub << 4) | type,
                       r.end() | kib_mask);
    }

  int const node = Le::load(kip, LE_FIELD(Kip, node));
  Le::store(kip, LE_FIELD(Kip, user_pointer), Phys::addr(mbi));
  Le::store(kip, LE_FIELD(Kip, root_pager_entry), boot_info->root_pager_entry);
  Stdio::printf("  Anchor config    node: %d   ip:%08lx\n", node,
                static_cast<unsigned long>(boot_info->root_pager_entry));
  Le::store(kip, LE_FIELD(Kip, root_task_entry), boot_info->root_task_entry);
  Stdio::printf("  Roottask config  node: %d   ip:%08lx\n", node,
                static_cast<unsigned long>(boot_info->root_task_entry));

  unsigned char *const platform_name = bytes_of(kip) + offsetof(Kip, platform_name);
  std::memset(platform_name, 0, sizeof(Kip::platform_name));
  std::memcpy(platform_name, "rpi", 3);
}
