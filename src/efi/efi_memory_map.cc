// Free memory according to the firmware's memory map: all but what it lists
// as in use.
#include "efi/efi_memory_map.h"

#include <cstring>

void Efi_memory_map::set(const void *map, UINTN map_size, UINTN descriptor_size,
                         std::uint64_t in_use)
{
  _map = static_cast<const unsigned char *>(map);
  _descriptor_size = descriptor_size;
  _count = descriptor_size ? map_size / descriptor_size : 0;
  _known = true;

  // The range kept for the in-use address: its descriptor, or the gap
  // between the descriptors below and above it.
  _kept = {0, ~0ull};
  for (UINTN i = 0; i < _count; ++i)
    {
      Range const r = range(i);
      if (r.first > r.last)
        continue;
      if (in_use >= r.first && in_use <= r.last)
        {
          _kept = r;
          break;
        }
      if (r.last < in_use && r.last + 1 > _kept.first)
        _kept.first = r.last + 1;
      if (r.first > in_use && r.first - 1 < _kept.last)
        _kept.last = r.first - 1;
    }
}

void Efi_memory_map::set_unknown()
{
  _map = nullptr;
  _count = 0;
  _known = false;
}

// [first, last] of a descriptor; first > last for one without pages.
Efi_memory_map::Range Efi_memory_map::range(UINTN index) const
{
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, _map + index * _descriptor_size, sizeof d);
  if (d.NumberOfPages == 0)
    return {1, 0};
  // PhysicalStart is page aligned, so (room >> 12) + 1 pages fit above it.
  std::uint64_t const begin = d.PhysicalStart;
  std::uint64_t const room = ~0ull - begin;
  std::uint64_t const end
    = d.NumberOfPages - 1 > (room >> 12) ? ~0ull : begin + d.NumberOfPages * 4096 - 1;
  return {begin, end};
}

bool Efi_memory_map::in_use(UINTN index) const
{
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, _map + index * _descriptor_size, sizeof d);
  return d.Type != EfiConventionalMemory;
}

// A used range (a descriptor in use, or the kept range) holding addr; *last
// is its end.
bool Efi_memory_map::used_range_holding(std::uint64_t addr, std::uint64_t *last) const
{
  if (_kept.first <= _kept.last && addr >= _kept.first && addr <= _kept.last)
    {
      *last = _kept.last;
      return true;
    }
  for (UINTN i = 0; i < _count; ++i)
    {
      Range const r = range(i);
      if (r.first <= r.last && in_use(i) && addr >= r.first && addr <= r.last)
        {
          *last = r.last;
          return true;
        }
    }
  return false;
}

// The lowest start of a used range above addr.
bool Efi_memory_map::lowest_used_above(std::uint64_t addr, std::uint64_t *first) const
{
  bool found = false;
  auto consider = [&](Range r) {
    if (r.first <= r.last && r.first > addr && (!found || r.first < *first))
      {
        *first = r.first;
        found = true;
      }
  };
  consider(_kept);
  for (UINTN i = 0; i < _count; ++i)
    if (in_use(i))
      consider(range(i));
  return found;
}

bool Efi_memory_map::next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last)
{
  if (!_known)
    return false;
  // Step over the used ranges that hold `from`, one after the other: the map
  // need be neither sorted nor coalesced.
  std::uint64_t used_last;
  while (used_range_holding(from, &used_last))
    {
      if (used_last == ~0ull)
        return false;
      from = used_last + 1;
    }
  std::uint64_t used_first;
  *first = from;
  *last = lowest_used_above(from, &used_first) ? used_first - 1 : ~0ull;
  return true;
}
