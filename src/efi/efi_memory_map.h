#pragma once
// The firmware's memory map, as GetMemoryMap hands it out, read as "what the
// firmware still uses": only conventional memory is free. Boot-services code
// and data (the firmware's stacks and translation tables among them), loader
// code and data (this image), runtime, ACPI and reserved memory all stay
// untouched.

extern "C" {
#include <efi.h>
}

#include "firmware_memory.h"

class Efi_memory_map : public Firmware_memory
{
public:
  // `map` holds map_size bytes of descriptors, descriptor_size bytes apart
  // (the firmware may make them longer than EFI_MEMORY_DESCRIPTOR). A free
  // range that holds `in_use` is taken as used all the same: the bootstrapper
  // passes its stack pointer, so that a firmware that reports its stack free
  // does not get it overwritten.
  void set(const void *map, UINTN map_size, UINTN descriptor_size, std::uint64_t in_use);

  bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) override;

private:
  bool free_range(UINTN index, std::uint64_t *first, std::uint64_t *last) const;
  bool free_range_starting_at(std::uint64_t addr, std::uint64_t *last) const;

  const unsigned char *_map = nullptr;
  UINTN _count = 0;
  UINTN _descriptor_size = 0;
  std::uint64_t _in_use = 0;
};
