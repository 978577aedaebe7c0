/*
 * Keeps one process-wide processor pointer, null until set_cpu() installs one, so cpu() must come
 * after.
 */
#include "ARCH-arm64/cpu.h"

namespace {
Cpu *installed_cpu = nullptr;
}

Cpu &cpu() { return *installed_cpu; }
Cpu *set_cpu(Cpu *c)
{
  Cpu *previous = installed_cpu;
  installed_cpu = c;
  return previous;
}
