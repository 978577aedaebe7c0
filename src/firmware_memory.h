#pragma once
// What memory the firmware still uses. The bootstrapper never exits the
// firmware's boot services, so the firmware's own code, data, stacks and
// translation tables (and the stack the bootstrapper runs on) stay live until
// the kernel takes over. Presetting free RAM asks here first and writes only
// where the firmware reports memory free: everywhere but the memory it
// reports in use (memory it does not describe at all is free).

#include <cstdint>

class Firmware_memory
{
public:
  // The lowest free stretch that reaches at or above `from`: [*first, *last]
  // with *first >= from, adjacent free ranges joined. False when no free
  // memory lies at or above `from`.
  virtual bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) = 0;

protected:
  ~Firmware_memory() = default;
};

// The image asks the UEFI memory map; host runs ask what was installed.
Firmware_memory &firmware_memory();

#ifdef ZQ_HOST
// Tests and the simulated board: nullptr restores the default, which reports
// all memory free (no firmware lives in the simulated RAM).
void set_firmware_memory(Firmware_memory *memory);
#endif
