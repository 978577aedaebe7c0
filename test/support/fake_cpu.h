#pragma once
// A processor for host tests: the simulated board's registers, plus a log of
// barriers, cache maintenance and secure monitor calls. Unlike the board's
// processor it neither resets on an SMC nor ends a run on a call: a test
// sees every operation in order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "sim/sim_cpu.h"

class Fake_cpu : public Sim_cpu
{
public:
  void dmb_ish() override { log.push_back("dmb ish"); }
  void dsb_sy() override { log.push_back("dsb sy"); }
  void clean_dcache_line(std::uint64_t a) override;
  void invalidate_dcache_line(std::uint64_t a) override;
  void sync_code(std::uint64_t begin, std::uint64_t end) override;
  void smc(std::uint64_t function_id) override;
  void call(std::uint64_t entry) override;

  std::vector<std::string> log; // barriers, cache and SMC operations in order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> synced_code; // [begin, end)
  std::vector<std::uint64_t> called;
};
