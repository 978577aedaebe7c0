/*
 * Records the processor operations a test triggers, as text in one ordered log and as values in
 * separate lists; calls go to their own list only.
 */
#include "test/support/fake_cpu.h"
#include "hostlib/hex.h"

void Fake_cpu::clean_dcache_line(std::uint64_t a)
{
  Sim_cpu::clean_dcache_line(a);
  log.push_back("clean " + hex(a));
}
void Fake_cpu::invalidate_dcache_line(std::uint64_t a) { log.push_back("invalidate " + hex(a)); }

void Fake_cpu::sync_code(std::uint64_t begin, std::uint64_t end)
{
  synced_code.emplace_back(begin, end);
  log.push_back("sync_code " + hex(begin) + "-" + hex(end));
}

void Fake_cpu::smc(std::uint64_t function_id)
{
  smc_calls.push_back(function_id);
  log.push_back("smc " + hex(function_id));
}

void Fake_cpu::call(std::uint64_t entry)
{
  // Recorded before on_call runs, so the entry stays listed even if the hook throws.
  called.push_back(entry);
  if (on_call)
    on_call(entry);
}
