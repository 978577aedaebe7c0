// Cpu with the real AArch64 instructions.

#include "ARCH-arm64/cpu_arm64.h"

#include <new>

namespace {

// The one name serves as enumerator and, stringized, as the mrs operand, so an enumerator must be
// spelled as the assembler spells the register.
#define READ_SYSREG(reg)                                                                           \
  case Sysreg::reg: asm volatile("mrs %0, " #reg : "=r"(value)); break

class Arm64_cpu : public Cpu
{
public:
  std::uint64_t read(Sysreg reg) override
  {
    // Stays the result for a value that matches no case.
    std::uint64_t value = 0;
    switch (reg)
      {
        READ_SYSREG(MIDR_EL1);
        READ_SYSREG(MPIDR_EL1);
        READ_SYSREG(REVIDR_EL1);
        READ_SYSREG(ID_PFR0_EL1);
        READ_SYSREG(ID_PFR1_EL1);
        READ_SYSREG(ID_DFR0_EL1);
        READ_SYSREG(ID_AFR0_EL1);
        READ_SYSREG(ID_MMFR0_EL1);
        READ_SYSREG(ID_MMFR1_EL1);
        READ_SYSREG(ID_MMFR2_EL1);
        READ_SYSREG(ID_MMFR3_EL1);
        READ_SYSREG(ID_ISAR0_EL1);
        READ_SYSREG(ID_ISAR1_EL1);
        READ_SYSREG(ID_ISAR2_EL1);
        READ_SYSREG(ID_ISAR3_EL1);
        READ_SYSREG(ID_ISAR4_EL1);
        READ_SYSREG(ID_ISAR5_EL1);
        READ_SYSREG(ID_ISAR6_EL1);
        READ_SYSREG(ID_AA64DFR0_EL1);
        READ_SYSREG(ID_AA64DFR1_EL1);
        READ_SYSREG(ID_AA64ISAR0_EL1);
        READ_SYSREG(ID_AA64ISAR1_EL1);
        READ_SYSREG(ID_AA64ISAR2_EL1);
        READ_SYSREG(ID_AA64MMFR0_EL1);
        READ_SYSREG(ID_AA64MMFR1_EL1);
        READ_SYSREG(ID_AA64PFR0_EL1);
        READ_SYSREG(ID_AA64PFR1_EL1);
        READ_SYSREG(CurrentEL);
      }
    return value;
  }

  // The "memory" clobber here and below also stops the compiler from moving memory accesses across
  // the instruction.
  void dmb_ish() override { asm volatile("dmb ish" ::: "memory"); }
  void dsb_sy() override { asm volatile("dsb sy" ::: "memory"); }

  void clean_dcache_line(std::uint64_t addr) override
  {
    asm volatile("dc cvac, %0" ::"r"(addr) : "memory");
  }

  void invalidate_dcache_line(std::uint64_t addr) override
  {
    // Invalidating without cleaning can drop unwritten data anywhere in the line, including
    // neighbours of addr.
    asm volatile("dc ivac, %0" ::"r"(addr) : "memory");
  }

  void sync_code(std::uint64_t begin, std::uint64_t end) override
  {
    // CTR_EL0 gives the smallest line of each cache as log2 of its words.
    std::uint64_t ctr;
    asm volatile("mrs %0, CTR_EL0" : "=r"(ctr));
    // The fields count 4-byte words: a field of 4 gives 4 << 4 = 64 bytes.
    std::uint64_t dline = 4ull << ((ctr >> 16) & 0xf);
    std::uint64_t iline = 4ull << (ctr & 0xf);

    // Rounding down covers a begin inside a line: 0x1030 with 64-byte lines starts at 0x1000. end
    // is exclusive.
    for (std::uint64_t a = begin & ~(dline - 1); a < end; a += dline)
      asm volatile("dc cvau, %0" ::"r"(a) : "memory");
    // The cleans must finish first, or the instruction cache could refill with stale bytes after
    // its invalidation.
    asm volatile("dsb ish" ::: "memory");
    for (std::uint64_t a = begin & ~(iline - 1); a < end; a += iline)
      asm volatile("ic ivau, %0" ::"r"(a) : "memory");
    // The dsb waits for the invalidations; the isb then makes this processor refetch instructions
    // it already holds.
    asm volatile("dsb ish\n\tisb" ::: "memory");
  }

  void smc(std::uint64_t function_id) override
  {
    // The firmware may change every argument and result register.
    register std::uint64_t x0 asm("x0") = function_id;
    // x0 is bound as input and output because the firmware's result overwrites the function id;
    // that result is dropped.
    asm volatile("smc #0"
                 : "+r"(x0)
                 :
                 : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13",
                   "x14", "x15", "x16", "x17", "memory");
  }

  void call(std::uint64_t entry) override
  {
    // Passes no arguments, and control comes back here if the entered code returns.
    reinterpret_cast<void (*)()>(static_cast<std::uintptr_t>(entry))();
  }

  [[noreturn]] void halt() override
  {
    // The volatile asm counts as a side effect, so the compiler may not assume the loop ends and
    // remove it.
    for (;;)
      asm volatile("" ::: "memory");
  }
};

#undef READ_SYSREG

// Built in place rather than as a static object: a static object with a
// virtual destructor would add a start-up constructor registering it.
alignas(Arm64_cpu) unsigned char cpu_storage[sizeof(Arm64_cpu)];

}

// Placement new needs no heap, and the object is never destroyed, so the installed pointer stays
// valid.
void install_arm64_cpu() { set_cpu(new (cpu_storage) Arm64_cpu); }
