#pragma once
// The AArch64 layer of the board interface: kernel configuration, the
// exception-level check, the CPU release address and the hand-over.

#include <cstddef>
#include "formats/le.h"
#include "options/options.h"
#include "platform/platform.h"

class Mmio_register_block;

enum class EL_Support : std::uint32_t
{
  EL2 = 0,
  EL1 = 1,
  Unknown = 2
};

class Platform_arm : public Platform
{
public:
  void setup_kernel_config(zq_kernel_info_t *kip) override;
  void setup_kernel_options(zq_kernel_options_t *record) override;
  void reserve_cpu_boot() override;
  [[noreturn]] void boot_kernel(std::uint64_t entry) override;

  EL_Support kernel_type = EL_Support::Unknown;

  // Register block of a device at a physical address; the same block for the
  // same base and shift on every call. The image maps devices one to one; the
  // simulated board and the tests answer with models of their own.
  virtual Mmio_register_block *device_registers(std::uint64_t base, std::uint8_t shift);
};

// The optional block of start code for secondary processors, from the link.
// This configuration has none: all three are 0.
struct Cpu_start_code
{
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t spin_address;
};
Cpu_start_code cpu_start_code();

// Stores a 64-bit value into an unaligned record field, least significant byte first.
void store_release_address(zq_kernel_options_t *record, std::uint64_t value);

void psci_system_reset();
