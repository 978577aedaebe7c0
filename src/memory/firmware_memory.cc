// Reserving what the firmware still uses.
#include "memory/firmware_memory.h"

#include "console/stdio.h"
#include "memory/region.h"

namespace {

// One name object for all of them, so that neighbours merge.
constexpr char firmware_name[] = ".firmware";

// [first, last] is the firmware's; all of it but the image and what regions
// hold already is reserved.
void reserve_used(std::uint64_t first, std::uint64_t last, Region const &own_image)
{
  if (first < own_image.begin())
    regions.add_uncovered(Region(first, last < own_image.begin() ? last : own_image.begin() - 1,
                                 firmware_name, Region::Arch));
  if (last > own_image.end())
    regions.add_uncovered(Region(first > own_image.end() ? first : own_image.end() + 1, last,
                                 firmware_name, Region::Arch));
}

}

void reserve_firmware_memory(Region const &own_image)
{
  Firmware_memory &firmware = firmware_memory();
  if (!firmware.known())
    {
      Stdio::printf("  WARNING: -reservefw: no firmware memory map, nothing is reserved\n");
      return;
    }
  for (Region const &bank : ram)
    {
      std::uint64_t from = bank.begin();
      for (;;)
        {
          std::uint64_t free_first, free_last;
          bool const free
            = firmware.next_free(from, &free_first, &free_last) && free_first <= bank.end();
          if (!free || free_first > from)
            reserve_used(from, free ? free_first - 1 : bank.end(), own_image);
          if (!free || free_last >= bank.end())
            break;
          from = free_last + 1;
        }
    }
}
