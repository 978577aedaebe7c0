#include "ARCH-arm64/platform_arm.h"
#include <cstring>
#include "ARCH-arm64/cpu.h"
#include "console/panic.h"
#include "formats/le.h"
#include "platform/built_once.h"
#include "memory/region.h"
#include "uart/mmio_register_block.h"

namespace {

// Where each identification register goes in the kernel info page's
// processor area. The words this table leaves out are the kernel's and stay
// as they are.
struct Cpu_area_word
{
  zq_kip_cpu_register index;
  Sysreg reg;
};

constexpr Cpu_area_word cpu_area_words[] = {
  {ZQ_KIP_CPU_MIDR_EL1, Sysreg::MIDR_EL1},
  {ZQ_KIP_CPU_MPIDR_EL1, Sysreg::MPIDR_EL1},
  {ZQ_KIP_CPU_REVIDR_EL1, Sysreg::REVIDR_EL1},
  {ZQ_KIP_CPU_ID_PFR0_EL1, Sysreg::ID_PFR0_EL1},
  {ZQ_KIP_CPU_ID_PFR1_EL1, Sysreg::ID_PFR1_EL1},
  {ZQ_KIP_CPU_ID_DFR0_EL1, Sysreg::ID_DFR0_EL1},
  {ZQ_KIP_CPU_ID_AFR0_EL1, Sysreg::ID_AFR0_EL1},
  {ZQ_KIP_CPU_ID_MMFR0_EL1, Sysreg::ID_MMFR0_EL1},
  {ZQ_KIP_CPU_ID_MMFR1_EL1, Sysreg::ID_MMFR1_EL1},
  {ZQ_KIP_CPU_ID_MMFR2_EL1, Sysreg::ID_MMFR2_EL1},
  {ZQ_KIP_CPU_ID_MMFR3_EL1, Sysreg::ID_MMFR3_EL1},
  {ZQ_KIP_CPU_ID_ISAR0_EL1, Sysreg::ID_ISAR0_EL1},
  {ZQ_KIP_CPU_ID_ISAR1_EL1, Sysreg::ID_ISAR1_EL1},
  {ZQ_KIP_CPU_ID_ISAR2_EL1, Sysreg::ID_ISAR2_EL1},
  {ZQ_KIP_CPU_ID_ISAR3_EL1, Sysreg::ID_ISAR3_EL1},
  {ZQ_KIP_CPU_ID_ISAR4_EL1, Sysreg::ID_ISAR4_EL1},
  {ZQ_KIP_CPU_ID_ISAR5_EL1, Sysreg::ID_ISAR5_EL1},
  {ZQ_KIP_CPU_ID_ISAR6_EL1, Sysreg::ID_ISAR6_EL1},
  {ZQ_KIP_CPU_ID_AA64DFR0_EL1, Sysreg::ID_AA64DFR0_EL1},
  {ZQ_KIP_CPU_ID_AA64DFR1_EL1, Sysreg::ID_AA64DFR1_EL1},
  {ZQ_KIP_CPU_ID_AA64ISAR0_EL1, Sysreg::ID_AA64ISAR0_EL1},
  {ZQ_KIP_CPU_ID_AA64ISAR1_EL1, Sysreg::ID_AA64ISAR1_EL1},
  {ZQ_KIP_CPU_ID_AA64ISAR2_EL1, Sysreg::ID_AA64ISAR2_EL1},
  {ZQ_KIP_CPU_ID_AA64MMFR0_EL1, Sysreg::ID_AA64MMFR0_EL1},
  {ZQ_KIP_CPU_ID_AA64MMFR1_EL1, Sysreg::ID_AA64MMFR1_EL1},
  {ZQ_KIP_CPU_ID_AA64PFR0_EL1, Sysreg::ID_AA64PFR0_EL1},
  {ZQ_KIP_CPU_ID_AA64PFR1_EL1, Sysreg::ID_AA64PFR1_EL1},
};

constexpr char hyp_feature[] = "arm:hyp";

// The kernel's version strings: its version text, then one string per
// feature, ended by an empty string. Only "arm:hyp" among the features
// demands EL2; the version text never counts as a feature.
EL_Support kernel_type_of(zq_kernel_info_t const *kip)
{
  for (std::size_t at = zq_kip_feature_strings_begin(kip), n;
       (n = zq_kip_version_string_length(kip, at)) != 0; at += n + 1)
    if (n == sizeof hyp_feature - 1
        && std::memcmp(reinterpret_cast<const char *>(kip) + at, hyp_feature, n) == 0)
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

  // The page may lie on any byte: each word is stored at its offset.
  unsigned char *const cpu_area
    = reinterpret_cast<unsigned char *>(kip) + offsetof(zq_kernel_info_t, cpu_area);
  for (auto const &word : cpu_area_words)
    Le::store<std::uint64_t>(cpu_area + 8 * word.index, cpu().read(word.reg));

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
  unsigned char *const field = reinterpret_cast<unsigned char *>(record)
                               + offsetof(zq_kernel_options_t, cpu_release_address);
  for (unsigned i = 0; i < 8; ++i)
    field[i] = static_cast<unsigned char>(value >> (8 * i));
}

void psci_system_reset() { cpu().smc(psci_system_reset_id); }
