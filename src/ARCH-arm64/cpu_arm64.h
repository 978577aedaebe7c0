#pragma once
// The processor the image runs on, with the real instructions behind Cpu.

#include "ARCH-arm64/cpu.h"

// Makes cpu() the real processor. The first thing the image does.
void install_arm64_cpu();
