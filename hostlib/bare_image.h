#pragma once
// A stand-in for the bare bootstrapper: a PE32+ AArch64 file with the shape
// the real build has (headers, a text section at 0x1000, a data section
// holding the unfilled image info record, file offsets equal to addresses).
// Lets the builder, its tests and the simulator work without the cross build.

#include <cstddef>
#include <cstdint>
#include <vector>

struct Bare_image_layout
{
  std::uint32_t text_size = 0x2345;
  std::uint32_t data_size = 0x1234;
  std::uint32_t record_in_data = 0x123; // deliberately unaligned
};

std::vector<std::uint8_t> make_bare_image(Bare_image_layout const &layout = {});
