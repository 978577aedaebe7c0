#pragma once
// The boot driver: every step of the boot in a fixed order, from the first
// option it reads to the jump into the kernel. Never returns.

#include <cstdint>
#include "modules/boot_modules.h"
#include "dt/firmware_tree.h"

[[noreturn]] void startup(const char *cmdline);

// What the first half of the boot settles for the second.
struct Boot_state
{
  const char *cmdline = "";           // never null
  std::uint64_t mod_addr = 0x1100000; // rounded up to 4 KiB before use
  bool preset = false;
  std::uint8_t preset_byte = 0;
  Internal_module_list internals;
  // "-passfdt": the firmware's tree, a module of `internals` once handed over.
  Dt firmware_tree;
  Fdt_module firmware_tree_module{firmware_tree};
};

// Steps 1 to 16: console, banner, RAM, what is taken, placement options.
void memory_steps(Boot_state &state);
// Steps 17 to 32: scan, place, load, fill the kernel's pages, enter the kernel.
[[noreturn]] void loading_steps(Boot_state &state);

// Step 28: sets every RAM byte that no region covers, and that the firmware
// reports free, to the byte.
void preset_free_ram(std::uint8_t byte);
// Sets [first, last] to the byte, saying so.
void verbose_memset(unsigned long first, unsigned long last, std::uint8_t byte);

// The ".bootstrap" region: the bootstrapper's own code and data.
class Region;
Region bootstrap_region();
