#pragma once
// The firmware's memory map, as GetMemoryMap hands it out, read as "what the
// firmware still uses": every range the map lists as anything but
// conventional memory. Boot-services code and data (the firmware's stacks and
// translation tables among them), loader code and data (this image), runtime,
// ACPI, reserved and unusable memory all stay untouched. Memory the map does
// not describe at all is not the firmware's: U-Boot on the Raspberry Pi 4,
// for one, knows only the RAM below 1 GiB, and the RAM above it that the board
// adds is free.

extern "C" {
#include <efi.h>
}

#include "memory/firmware_memory.h"

class Efi_memory_map : public Firmware_memory
{
public:
  // `map` holds map_size bytes of descriptors, descriptor_size bytes apart
  // (the firmware may make them longer than EFI_MEMORY_DESCRIPTOR). The range
  // that holds `in_use` counts as used all the same, whatever the map says:
  // the bootstrapper passes its stack pointer, so that a firmware that reports
  // its stack free, or not at all, does not get it overwritten. Where no
  // descriptor holds `in_use`, that is the whole gap between the described
  // ranges around it.
  void set(const void *map, UINTN map_size, UINTN descriptor_size, std::uint64_t in_use);

  // No map could be read: nothing is known to be free.
  void set_unknown();

  bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) override;
  bool known() const override { return _known; }

private:
  struct Range
  {
    std::uint64_t first, last;
  };

  Range range(UINTN index) const;
  bool in_use(UINTN index) const;
  bool used_range_holding(std::uint64_t addr, std::uint64_t *last) const;
  bool lowest_used_above(std::uint64_t addr, std::uint64_t *first) const;

  const unsigned char *_map = nullptr;
  UINTN _count = 0;
  UINTN _descriptor_size = 0;
  bool _known = false;
  // The range that holds the in-use address (see set).
  Range _kept{1, 0};
};
