#pragma once
// A firmware that still uses everything outside the listed free ranges,
// installed as the firmware's memory for as long as it lives.

#include <cstdint>
#include <utility>
#include <vector>
#include "memory/firmware_memory.h"

struct Listed_firmware_memory : Firmware_memory
{
  explicit Listed_firmware_memory(std::vector<std::pair<std::uint64_t, std::uint64_t>> free)
  : free_ranges(std::move(free))
  {
    set_firmware_memory(this);
  }
  ~Listed_firmware_memory() { set_firmware_memory(nullptr); }

  bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) override
  {
    for (auto const &[f, l] : free_ranges) // sorted, not adjacent
      if (l >= from)
        {
          *first = f > from ? f : from;
          *last = l;
          return true;
        }
    return false;
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> free_ranges;
};
