// The host build's window onto simulated physical memory; 0 until a
// simulated board maps its RAM.
#include "memory/phys.h"

std::uintptr_t Phys::window_base = 0;
std::uint64_t Phys::window_span = 0;
void (*Phys::beyond_window)(std::uint64_t) = nullptr;
void (*Phys::move_range)(std::uint64_t, std::uint64_t, std::uint64_t) = nullptr;
