#pragma once
// Output and reset for the test payloads on the Raspberry Pi 3 and 4: lines on
// the serial port the kernel options record describes (the mini UART, which
// the bootstrapper left set up) and the power-management watchdog reset,
// which makes the emulator exit.

#include <cstdint>

namespace Report {

// The port to write to: register n at base + (n << shift), 16550 registers.
// Until this is called nothing is written. The watchdog is taken to lie in
// the same peripheral window as the mini UART (at 0x215040 of the window on
// both boards), so the reset follows the description as well.
void use_port(std::uint64_t base, unsigned shift);

void text(const char *s);
void hex(std::uint64_t v); // "0x" and at least one digit
void dec(std::uint64_t v);
void quoted(const char *s); // "s", with control characters as '?'
void end_line();

// Resets through the watchdog of the port's peripheral window; without a
// port, or should the reset not come, spins.
[[noreturn]] void reset_board();

}
