#include "ARCH-arm64/cpu.h"

namespace {
Cpu *installed_cpu = nullptr;
}

Cpu &cpu() { return *installed_cpu; }
void set_cpu(Cpu *c) { installed_cpu = c; }
