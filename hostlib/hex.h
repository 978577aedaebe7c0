#pragma once
// Numbers in the tools' messages and in the tests' expectations.

#include <cstdint>
#include <string>

// v as "0x" and its lower-case hex digits ("0x0" for zero).
std::string hex(std::uint64_t v);
