#include "ARCH-arm64/platform_arm.h"
#include <cstring>
#include "ARCH-arm64/cpu.h"
#include "console/panic.h"
#include "platform/built_once.h"
#include "region.h"
#include "uart/mmio_register_block.h"

namespace {

// Where each identification register goes in the kernel info page. The words
// at 0x220, 0x290, 0x298, 0x2a0 and 0x2e0 are the kernel's and stay as they are.
struct Cpu_area_word
{
  std::size_t offset;
  Sysreg reg;
};

constexpr Cpu_area_word cpu_area_words[] = {
  {0x1f8, Sysreg::MIDR_EL1},         {0x200, Sysreg::MPIDR_EL1},
  {0x208, Sysreg::REVIDR_EL1},       {0x210, Sysreg::ID_PFR0_EL1},
  {0x218, Sysreg::ID_PFR1_EL1},      {0x228, Sysreg::ID_DFR0_EL1},
  {0x230, Sysreg::ID_AFR0_EL1},      {0x238, Sysreg::ID_MMFR0_EL1},
  {0x240, Sysreg::ID_MMFR1_EL1},     {0x248, Sysreg::ID_MMFR2_EL1},
  {0x250, Sysreg::ID_MMFR3_EL1},     {0x258, Sysreg::ID_ISAR0_EL1},
  {0x260, Sysreg::ID_ISAR1_EL1},     {0x268, Sysreg::ID_ISAR2_EL1},
  {0x270, Sysreg::ID_ISAR3_EL1},     {0x278, Sysreg::ID_ISAR4_EL1},
  {0x280, Sysreg::ID_ISAR5_EL1},     {0x288, Sysreg::ID_ISAR6_EL1},
  {0x2a8, Sysreg::ID_AA64DFR0_EL1},  {0x2b0, Sysreg::ID_AA64DFR1_EL1},
  {0x2b8, Sysreg::ID_AA64ISAR0_EL1}, {0x2c0, Sysreg::ID_AA64ISAR1_EL1},
  {0x2c8, Sysreg::ID_AA64ISAR2_EL1}, {0x2d0, Sysreg::ID_AA64MMFR0_EL1},
  {0x2d8, Sysreg::ID_AA64MMFR1_EL1}, {0x2e8, Sysreg::ID_AA64PFR0_EL1},
  {0x2f0, Sysreg::ID_AA64PFR1_EL1},
};

constexpr char hyp_feature[] = "arm:hyp";

// The kernel's version strings: its version text, then one string per
// feature, ended by an empty string. Only "arm:hyp" among the features
// demands EL2; the version text never counts as a feature.
EL_Support kernel_type_of(zq_kernel_info_t const *kip)
{
  std::size_t at = kip->version_strings_begin();
  at += kip->version_string_length(at) + 1; // the version text, an empty one too
  for (std::size_t n; (n = kip->version_string_length(at)) != 0; at += n + 1)
    if (n == sizeof hyp_feature - 1 && std::memcmp(kip->bytes + at, hyp_feature, n) == 0)
      return EL_Support::EL2;
  return EL_Support::EL1;
}

const Assert_site kernel_type_site
  = {"pkg/bootstrap/server/src/ARCH-arm64/platform", 63,
     "virtual void Platform_arm::setup_kernel_config(zq_kernel_info_t*)"};

// Register blocks of the devices the boards use (a serial port, the
// peripheral window), built in place. Looked up by base and shift, so the
// pool holds one block per device however often a board asks.
constexpr unsigned register_pool_size = 4;
Built_once<Mmio_register_block> register_pool[register_pool_size];

constexpr std::uint64_t psci_system_reset_id = 0x84000009; // SMC32 SYSTEM_RESET

}

void Platform_arm::setup_kernel_config(zq_kernel_info_t *kip)
{
  kernel_type = kernel_type_of(kip);

  for (auto const &word : cpu_area_words)
    Le::store<std::uint64_t>(kip->bytes + word.offset, cpu().read(word.reg));

  check(kernel_type != EL_Support::Unknown, "kernel_type != EL_Support::Unknown", kernel_type_site);

  if (kernel_type == EL_Support::EL2)
    {
      unsigned el = (cpu().read(Sysreg::CurrentEL) >> 2) & 3;
      if (el < 2)
        panic("Kernel requires EL2 (virtualization) but running in EL1.");
    }
}

void Platform_arm::setup_kernel_options(zq_kernel_options_t *record)
{
  // Everything written so far must be visible before the release address is.
  cpu().dmb_ish();
  store_release_address(record, cpu_start_code().spin_address);
}

void Platform_arm::reserve_cpu_boot()
{
  Cpu_start_code code = cpu_start_code();
  if (!code.start)
    return;
  // The block lies inside the bootstrapper's own region.
  regions.add(Region::start_size(code.start, code.end - code.start, ".cpu_boot", Region::Root),
              true);
}

void Platform_arm::boot_kernel(std::uint64_t entry)
{
  cpu().call(entry);
  boot_exit(-100);
}

Mmio_register_block *Platform_arm::device_registers(std::uint64_t base, std::uint8_t shift)
{
  for (auto &slot : register_pool)
    {
      Mmio_register_block *block = slot.get();
      if (!block || (block->base() == base && block->shift() == shift))
        return &slot.build(base, shift);
    }
  panic("No room for the registers of the device at %lx", static_cast<unsigned long>(base));
}

// This build carries no start code for secondary processors.
Cpu_start_code cpu_start_code() { return {0, 0, 0}; }

void store_release_address(zq_kernel_options_t *record, std::uint64_t value)
{
  // The field is not 8-byte aligned: byte by byte, least significant first.
  for (unsigned i = 0; i < 8; ++i)
    record->bytes[zq_kernel_options_t::cpu_release_address + i]
      = static_cast<unsigned char>(value >> (8 * i));
}

void psci_system_reset() { cpu().smc(psci_system_reset_id); }
