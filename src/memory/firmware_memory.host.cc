// What the firmware still uses, on the host: whatever a test or the simulated
// board installed; by default nothing (no firmware lives in simulated RAM).
#include "memory/firmware_memory.h"

namespace {

struct All_free : Firmware_memory
{
  bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) override
  {
    *first = from;
    *last = ~0ull;
    return true;
  }
};

All_free all_free;
Firmware_memory *installed = nullptr;

}

Firmware_memory &firmware_memory() { return installed ? *installed : all_free; }

void set_firmware_memory(Firmware_memory *memory) { installed = memory; }
