#pragma once
// What memory the firmware still uses. The bootstrapper never exits the
// firmware's boot services, so the firmware's own code, data, stacks and
// translation tables (and the stack the bootstrapper runs on) stay live until
// the kernel takes over. Presetting free RAM asks here first and writes only
// where the firmware reports memory free: everywhere but the memory it
// reports in use (memory it does not describe at all is free). With
// "-reservefw" the boot reserves what the firmware uses, so that nothing is
// placed there and the kernel learns of it.

#include <cstdint>

class Firmware_memory
{
public:
  // The lowest free stretch that reaches at or above `from`: [*first, *last]
  // with *first >= from, adjacent free ranges joined. False when no free
  // memory lies at or above `from`.
  virtual bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) = 0;
  // False when the firmware could not say what it uses (and nothing counts
  // as free).
  virtual bool known() const { return true; }

protected:
  ~Firmware_memory() = default;
};

// The image asks the UEFI memory map; host runs ask what was installed.
Firmware_memory &firmware_memory();

class Region;
// "-reservefw": every stretch of the RAM list that the firmware uses, except
// the bootstrapper's own image, becomes a ".firmware" region of type Arch:
// module placement and ELF loading pass it by, and the kernel's memory
// descriptors show it. What a region holds already (the spin page, a tree)
// stays as it is. Without a memory map nothing is reserved, with a warning.
void reserve_firmware_memory(Region const &own_image);

#ifdef ZQ_HOST
// Tests and the simulated board: nullptr restores the default, which reports
// all memory free (no firmware lives in the simulated RAM).
void set_firmware_memory(Firmware_memory *memory);
#endif
