// Module placement: every module moves into one contiguous stretch of free
// RAM at or above the module address, in the order of its current address,
// each in its own zero-padded 4 KiB slot. The stretch may overlap where the
// modules lie now, so the moves are ordered such that no module is
// overwritten before it has moved: modules that go up (or stay) move first,
// highest first, then modules that go down, lowest first. Which way a module
// goes is decided by its own slot. For contents on page boundaries those
// that go up are exactly the lowest ones; contents a builder left off page
// boundaries can go up above one that goes down, and still only this order
// keeps every source intact until it has moved.
//
// Modules that lie back to back as their slots will (the image builder packs
// them so) keep their distances and travel as one run in one copy. The slots
// are padded only once every module has moved: a module whose contents do not
// end on a page boundary may have a neighbour within its slot's tail that has
// not moved yet.
#include "modules/boot_modules.h"

#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "memory/phys.h"
#include "platform/platform.h"
#include "memory/region.h"

namespace {

constexpr unsigned placement_failed = 5; // boot_exit status

std::uint64_t rounded_size(Boot_modules_image_mode const &provider, unsigned index)
{
  return round_up_to_page(provider.module_at(index, false).size());
}

Region placed_module_region(std::uint64_t start, std::uint64_t size)
{
  return Region::start_size(start, size, module_region_name, Region::Root, 0, false);
}

// From now on the modules' current places count as free memory.
void forget_module_regions()
{
  for (Region *r = regions.begin(); r != regions.end();)
    if (r->name() == module_region_name)
      regions.remove(r);
    else
      ++r;
}

// One module of the sorted order: where its contents lie before anything
// moves, how many bytes they hold, and its slot.
struct Module_move
{
  unsigned short index;
  std::uint64_t source;
  std::uint64_t size;
  std::uint64_t slot;

  bool moves() const { return source != slot; }
  bool goes_up() const { return source <= slot; }
};

// Neighbours in the sorted order that lie as far apart as their slots keep
// their distance: one copy moves both.
bool back_to_back(Module_move const &lower, Module_move const &upper)
{
  return upper.source - lower.source == upper.slot - lower.slot;
}

// The run's modules take their slots in the order of the moves, then their
// bytes (and whatever lies between them, which the padding clears) travel
// in one copy that tolerates overlap.
void move_run(Boot_modules_image_mode &provider, Module_move const *run, unsigned count,
              bool highest_first)
{
  for (unsigned i = 0; i < count; ++i)
    {
      Module_move const &m = run[highest_first ? count - 1 - i : i];
      provider.move_module_to(m.index, m.slot);
    }

  Module_move const &first = run[0];
  Module_move const &last = run[count - 1];
  std::uint64_t const bytes = last.source + last.size - first.source;
  if (first.moves())
    Phys::move(plat->to_virt(first.slot), plat->to_virt(first.source), bytes);
}

// Zeros from the end of a moved module's contents to the end of its slot.
void pad_slot(Module_move const &m)
{
  std::uint64_t end = m.slot + m.size;
  std::uint64_t const padding = round_up_to_page(end) - end;
  std::memset(Phys::ptr<unsigned char>(plat->to_virt(end), padding), 0, padding);
}

}

void Module_sorter::insert(unsigned short index, Boot_modules_image_mode const &provider)
{
  if (Boot_status const full = room(_count + 1))
    panic("%s", Status_words(full).text);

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
                    "       need %lx bytes above %lx\n",
                    total, mod_addr);
      ram.print_all();
      regions.print_all();
      boot_exit(placement_failed);
    }

  Module_sorter sorted;
  for (unsigned i = 0; i < n; ++i)
    sorted.insert(static_cast<unsigned short>(i), provider);

  Module_move plan[Module_sorter::capacity];
  std::uint64_t slot = target;
  for (unsigned k = 0; k < n; ++k)
    {
      Module_ref m = provider.module_at(sorted[k], true);
      plan[k] = Module_move{sorted[k], m.start, m.size(), slot};
      slot += rounded_size(provider, sorted[k]);
    }

  // Runs never mix directions: back to back neighbours go the same way.
  for (unsigned high = n; high > 0;)
    {
      if (!plan[high - 1].goes_up())
        {
          --high;
          continue;
        }
      unsigned low = high - 1;
      while (low > 0 && back_to_back(plan[low - 1], plan[low]))
        --low;
      move_run(provider, plan + low, high - low, true);
      high = low;
    }
  for (unsigned low = 0; low < n;)
    {
      if (plan[low].goes_up())
        {
          ++low;
          continue;
        }
      unsigned high = low + 1;
      while (high < n && back_to_back(plan[high - 1], plan[high]))
        ++high;
      move_run(provider, plan + low, high - low, false);
      low = high;
    }

  for (unsigned k = 0; k < n; ++k)
    if (plan[k].moves())
      pad_slot(plan[k]);
}

// Checks the target, says so and takes the slot; the bytes travel with the
// module's run (move_run) and the slot is padded once every module has moved.
void Boot_modules_image_mode::move_module_to(unsigned index, std::uint64_t target)
{
  Module_ref m = module_at(index, true);
  std::uint64_t source = m.start;
  std::uint64_t size = m.size();

  if (source != target)
    {
      Stdio::printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", index, source,
                    source + size - 1, target, target + size - 1, static_cast<long>(size));

      if (!ram.first_containing(Region(target, target)))
        panic("Panic: Would move outside of RAM");
      if (Region *taken = regions.first_containing(Region(target, target)))
        {
          Stdio::printf("ERROR: module target [%p-%p) overlaps\n", reinterpret_cast<void *>(target),
                        reinterpret_cast<void *>(target + size));
          taken->print();
          regions.print_all();
          panic("cannot move module");
        }
    }

  regions.add(placed_module_region(target, size));
  set_mod_contents(index, target);
}

void mark_placed_modules()
{
  for (Region &r : regions)
    if (r.name() == module_region_name)
      r.sub_type(7);
  regions.merge_adjacent();
}
