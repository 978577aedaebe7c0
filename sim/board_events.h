#pragma once
// How a run on a simulated board ends where the real board would never
// return: thrown by the processor and the device models, caught by the
// board's run (and by tests that drive a piece of the boot themselves).

#include <cstdint>

// The board reset: the watchdog's full reset (Pi 3/4), PSCI SYSTEM_RESET
// (Pi 5) or a test board's reboot. Every failed boot ends so.
struct Board_reset
{};

// The processor spins for good where the image would.
struct Halted
{};

// The boot driver called the kernel's entry point.
struct Kernel_entered
{
  std::uint64_t entry;
};

// An access to an address where the simulated board has no device.
struct No_device
{
  std::uint64_t address;
};
