// Module placement: every module moves into one contiguous stretch of free
// RAM at or above the module address, in the order of its current address,
// each in its own zero-padded 4 KiB slot. The stretch may overlap where the
// modules lie now, so the moves are ordered such that no module is
// overwritten before it has moved: modules that go up move highest first,
// modules that go down move lowest first.
#include "boot_modules.h"

#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "phys.h"
#include "platform/platform.h"
#include "region.h"

namespace {

constexpr unsigned placement_failed = 5;   // boot_exit status

std::uint64_t rounded_size(Boot_modules_image_mode const &provider, unsigned index)
{ return round_up_to_page(provider.module_at(index, false).size()); }

Region placed_module_region(std::uint64_t start, std::uint64_t size)
{ return Region::start_size(start, size, module_region_name, Region::Root, 0, false); }

// From now on the modules' current places count as free memory.
void forget_module_regions()
{
  for (Region *r = regions.begin(); r != regions.end();)
    if (r->name() == module_region_name)
      regions.remove(r);
    else
      ++r;
}

}

void Module_sorter::insert(unsigned short index, Boot_modules_image_mode const &provider)
{
  if (_count == capacity)
    panic("too much modules for module sorter");

  std::uint64_t start = provider.module_at(index, false).start;
  unsigned at = 0;
  while (at < _count && provider.module_at(_indices[at], false).start <= start)
    ++at;
  for (unsigned i = _count; i > at; --i)
    _indices[i] = _indices[i - 1];
  _indices[at] = index;
  ++_count;
}

void move_modules_behind(Boot_modules_image_mode &provider, std::uint64_t mod_addr)
{
  unsigned n = provider.module_count();
  forget_module_regions();
  Stdio::printf("  Moving up to %d modules behind %lx\n", n, mod_addr);

  std::uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i)
    total += rounded_size(provider, i);

  std::uint64_t target = mem_layout.lowest_free_in_ram(total, mod_addr, ~0ull, 12, ~0u);
  if (!target)
    {
      Stdio::printf("fatal: could not find free RAM region for modules\n"
                    "       need %lx bytes above %lx\n", total, mod_addr);
      ram.print_all();
      regions.print_all();
      boot_exit(placement_failed);
    }

  Module_sorter sorted;
  for (unsigned i = 0; i < n; ++i)
    sorted.insert(static_cast<unsigned short>(i), provider);

  // Modules that start at or below their slot move up (or stay), the others
  // move down; j is the first of those.
  std::uint64_t cursor = target;
  unsigned j = 0;
  for (; j < n && provider.module_at(sorted[j], true).start <= cursor; ++j)
    cursor += rounded_size(provider, sorted[j]);

  std::uint64_t slot = cursor;
  for (unsigned k = j; k-- > 0;)
    {
      slot -= rounded_size(provider, sorted[k]);
      provider.move_module_to(sorted[k], slot);
    }
  for (unsigned k = j; k < n; ++k)
    {
      provider.move_module_to(sorted[k], cursor);
      cursor += rounded_size(provider, sorted[k]);
    }
}

void Boot_modules_image_mode::move_module_to(unsigned index, std::uint64_t target)
{
  Module_ref m = module_at(index, true);
  std::uint64_t source = m.start;
  std::uint64_t size = m.size();

  if (source != target)
    {
      auto *to = Phys::ptr<unsigned char>(plat->to_virt(target));
      auto *from = Phys::ptr<const unsigned char>(plat->to_virt(source));

      Stdio::printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", index, source,
                    source + size - 1, target, target + size - 1, static_cast<long>(size));

      if (!ram.first_containing(Region(target, target)))
        panic("Panic: Would move outside of RAM");
      if (Region *taken = regions.first_containing(Region(target, target)))
        {
          Stdio::printf("ERROR: module target [%p-%p) overlaps\n",
                        reinterpret_cast<void *>(target),
                        reinterpret_cast<void *>(target + size));
          taken->print();
          regions.print_all();
          panic("cannot move module");
        }

      std::memmove(to, from, size);
      std::uint64_t end = target + size;
      std::memset(to + size, 0, round_up_to_page(end) - end);
    }

  regions.add(placed_module_region(target, size));
  mod_entry(index)->start_offset = static_cast<std::int64_t>(target - mod_entry_address(index));
}

void mark_placed_modules()
{
  for (Region &r : regions)
    if (r.name() == module_region_name)
      r.sub_type(7);
  regions.merge_adjacent();
}
