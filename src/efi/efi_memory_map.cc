// Free memory according to the firmware's memory map.
#include "efi/efi_memory_map.h"

#include <cstring>

void Efi_memory_map::set(const void *map, UINTN map_size, UINTN descriptor_size,
                         std::uint64_t in_use)
{
  _map = static_cast<const unsigned char *>(map);
  _descriptor_size = descriptor_size;
  _count = descriptor_size ? map_size / descriptor_size : 0;
  _in_use = in_use;
}

bool Efi_memory_map::free_range(UINTN index, std::uint64_t *first, std::uint64_t *last) const
{
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, _map + index * _descriptor_size, sizeof d);
  if (d.Type != EfiConventionalMemory || d.NumberOfPages == 0)
    return false;
  // PhysicalStart is page aligned, so (room >> 12) + 1 pages fit above it.
  std::uint64_t const begin = d.PhysicalStart;
  std::uint64_t const room = ~0ull - begin;
  std::uint64_t const end = d.NumberOfPages - 1 > (room >> 12) ? ~0ull
                                                                 : begin + d.NumberOfPages * 4096 - 1;
  if (_in_use >= begin && _in_use <= end)
    return false;
  *first = begin;
  *last = end;
  return true;
}

bool Efi_memory_map::free_range_starting_at(std::uint64_t addr, std::uint64_t *last) const
{
  for (UINTN i = 0; i < _count; ++i)
    {
      std::uint64_t f, l;
      if (free_range(i, &f, &l) && f == addr)
        {
          *last = l;
          return true;
        }
    }
  return false;
}

bool Efi_memory_map::next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last)
{
  bool found = false;
  for (UINTN i = 0; i < _count; ++i)
    {
      std::uint64_t f, l;
      if (!free_range(i, &f, &l) || l < from)
        continue;
      if (f < from)
        f = from;
      if (!found || f < *first)
        {
          *first = f;
          *last = l;
          found = true;
        }
    }
  // The map need not be sorted or coalesced: join the ranges that follow on.
  while (found && *last != ~0ull && free_range_starting_at(*last + 1, last))
    ;
  return found;
}
