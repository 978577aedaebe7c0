#pragma once
// Output and reset for the test payloads on the Raspberry Pi 3: lines on the
// mini UART (where the bootstrapper left it set up) and the power-management
// watchdog reset, which makes the emulator exit.

#include <cstdint>

namespace Report {

void text(const char *s);
void hex(std::uint64_t v);          // "0x" and at least one digit
void dec(std::uint64_t v);
void quoted(const char *s);         // "s", with control characters as '?'
void end_line();

[[noreturn]] void reset_board();

}
