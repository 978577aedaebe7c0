#pragma once
// A processor for host tests: settable system registers, a log of barriers,
// cache maintenance and secure monitor calls, and halt() that throws.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "ARCH-arm64/cpu.h"

// Thrown where the image would spin for good.
struct Halted
{
};

class Fake_cpu : public Cpu
{
public:
  Fake_cpu();   // a Cortex-A53 in EL2 with distinct identification values
  ~Fake_cpu() override;

  std::uint64_t read(Sysreg reg) override;
  void dmb_ish() override { log.push_back("dmb ish"); }
  void dsb_sy() override { log.push_back("dsb sy"); }
  void clean_dcache_line(std::uint64_t a) override;
  void invalidate_dcache_line(std::uint64_t a) override;
  void sync_code(std::uint64_t begin, std::uint64_t end) override;
  void smc(std::uint64_t function_id) override;
  void call(std::uint64_t entry) override;
  [[noreturn]] void halt() override { throw Halted{}; }

  void set_midr(std::uint64_t midr) { regs[Sysreg::MIDR_EL1] = midr; }
  void set_el(unsigned el) { regs[Sysreg::CurrentEL] = std::uint64_t(el) << 2; }

  std::map<Sysreg, std::uint64_t> regs;
  std::vector<std::string> log;                // barriers, cache and SMC operations in order
  std::uint64_t last_cleaned = 0;              // address of the last data cache clean
  std::vector<std::uint64_t> smc_calls;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> synced_code;   // [begin, end)
  std::function<void(std::uint64_t)> on_call; // what "entering" an address does
  std::vector<std::uint64_t> called;
};
