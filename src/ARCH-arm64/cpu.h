#pragma once
// The few things the core asks of the processor itself: system register
// reads, barriers, cache maintenance by address, the secure monitor call,
// calling an entry address and spinning for good.
//
// The image uses the real instructions; host tests install a fake.

#include <cstdint>

enum class Sysreg
{
  MIDR_EL1,
  MPIDR_EL1,
  REVIDR_EL1,
  ID_PFR0_EL1,
  ID_PFR1_EL1,
  ID_DFR0_EL1,
  ID_AFR0_EL1,
  ID_MMFR0_EL1,
  ID_MMFR1_EL1,
  ID_MMFR2_EL1,
  ID_MMFR3_EL1,
  ID_ISAR0_EL1,
  ID_ISAR1_EL1,
  ID_ISAR2_EL1,
  ID_ISAR3_EL1,
  ID_ISAR4_EL1,
  ID_ISAR5_EL1,
  ID_ISAR6_EL1,
  ID_AA64DFR0_EL1,
  ID_AA64DFR1_EL1,
  ID_AA64ISAR0_EL1,
  ID_AA64ISAR1_EL1,
  ID_AA64ISAR2_EL1,
  ID_AA64MMFR0_EL1,
  ID_AA64MMFR1_EL1,
  ID_AA64PFR0_EL1,
  ID_AA64PFR1_EL1,
  CurrentEL,
};

class Cpu
{
public:
  virtual ~Cpu() = default;
  virtual std::uint64_t read(Sysreg reg) = 0;
  virtual void dmb_ish() = 0; // data memory barrier, inner shareable
  virtual void dsb_sy() = 0;  // data synchronisation barrier, full system
  virtual void clean_dcache_line(std::uint64_t addr) = 0;      // to the point of coherency
  virtual void invalidate_dcache_line(std::uint64_t addr) = 0; // to the point of coherency
  // Makes freshly written code visible to instruction fetch: data cache
  // cleaned to the point of unification, instruction cache invalidated.
  virtual void sync_code(std::uint64_t begin, std::uint64_t end) = 0;
  virtual void smc(std::uint64_t function_id) = 0; // SMC #0, x0 = function_id
  virtual void call(std::uint64_t entry) = 0;      // returns only if the callee does
  [[noreturn]] virtual void halt() = 0;            // spin in place for good
};

Cpu &cpu();
// Installs the processor and returns the one it replaces. The image installs
// its own at start-up; host tests install fakes.
Cpu *set_cpu(Cpu *cpu);

// MIDR_EL1 without its variant (23:20) and revision (3:0) fields.
constexpr std::uint64_t midr_part_mask = 0xff0ffff0;
constexpr std::uint64_t midr_cortex_a53 = 0x410fd030;
constexpr std::uint64_t midr_cortex_a72 = 0x410fd080;
constexpr std::uint64_t midr_cortex_a76 = 0x410fd0b0;
