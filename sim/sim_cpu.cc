#include "sim/sim_cpu.h"

namespace {
constexpr std::uint64_t psci_system_reset_id = 0x84000009;
}

Sim_cpu::Sim_cpu()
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
Sim_cpu::~Sim_cpu()
{
  Cpu *installed = set_cpu(nullptr);
  if (installed != this)
    set_cpu(installed);
}

std::uint64_t Sim_cpu::read(Sysreg reg)
{
  auto it = regs.find(reg);
  return it == regs.end() ? 0 : it->second;
}

void Sim_cpu::smc(std::uint64_t function_id)
{
  smc_calls.push_back(function_id);
  if (function_id == psci_system_reset_id)
    throw Board_reset{};
}

void Sim_cpu::call(std::uint64_t entry)
{
  if (!on_call)
    throw Kernel_entered{entry};
  on_call(entry);
}
