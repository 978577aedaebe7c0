#include "fake_cpu.h"
#include <cstdio>

Fake_cpu::Fake_cpu()
{
  // Distinct values, so a test can tell which register landed where.
  std::uint64_t v = 0x1000;
  for (int r = 0; r <= static_cast<int>(Sysreg::ID_AA64PFR1_EL1); ++r)
    regs[static_cast<Sysreg>(r)] = v++;
  set_midr(0x410fd034);
  set_el(2);
  set_cpu(this);
}

// Uninstalls itself, unless another processor has been installed since.
Fake_cpu::~Fake_cpu()
{
  Cpu *installed = set_cpu(nullptr);
  if (installed != this)
    set_cpu(installed);
}

std::uint64_t Fake_cpu::read(Sysreg reg)
{
  auto it = regs.find(reg);
  return it == regs.end() ? 0 : it->second;
}

static std::string hex(std::uint64_t v)
{
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

void Fake_cpu::clean_dcache_line(std::uint64_t a)
{
  last_cleaned = a;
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
  called.push_back(entry);
  if (on_call)
    on_call(entry);
}
