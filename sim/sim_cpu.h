#pragma once
// The simulated board's processor: its identification registers, the
// secure monitor call as the board's firmware answers it, and the two ends
// of a boot that never return on the board (entering the kernel, halting)
// as the events of board_events.h. It installs itself as the processor of
// the process while it lives.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include "ARCH-arm64/cpu.h"
#include "sim/board_events.h"

class Sim_cpu : public Cpu
{
public:
  Sim_cpu(); // a Cortex-A53 in EL2 with distinct identification values
  ~Sim_cpu() override;
  Sim_cpu(Sim_cpu const &) = delete;
  Sim_cpu &operator=(Sim_cpu const &) = delete;

  std::uint64_t read(Sysreg reg) override;
  void dmb_ish() override {}
  void dsb_sy() override {}
  void clean_dcache_line(std::uint64_t a) override { last_cleaned = a; }
  void invalidate_dcache_line(std::uint64_t) override {}
  void sync_code(std::uint64_t, std::uint64_t) override {}
  // Recorded; PSCI SYSTEM_RESET throws Board_reset.
  void smc(std::uint64_t function_id) override;
  // on_call decides what entering an address does; without it the call
  // throws Kernel_entered.
  void call(std::uint64_t entry) override;
  [[noreturn]] void halt() override { throw Halted{}; }

  void set_midr(std::uint64_t midr) { regs[Sysreg::MIDR_EL1] = midr; }
  void set_el(unsigned el) { regs[Sysreg::CurrentEL] = std::uint64_t(el) << 2; }

  std::map<Sysreg, std::uint64_t> regs;
  std::uint64_t last_cleaned = 0; // address of the last data cache clean
  std::vector<std::uint64_t> smc_calls;
  std::function<void(std::uint64_t)> on_call;
};
