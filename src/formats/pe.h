#pragma once
// The PE32+ header fields that both the image builder and the bootstrapper
// read: the builder in the files it extends, the bootstrapper in its own
// header, where the firmware loaded it. Little-endian, offsets in bytes.

#include <cstddef>

namespace Pe {

constexpr std::size_t pe_offset = 0x3c; // 32-bit: where the "PE\0\0" signature is
constexpr std::size_t signature_size = 4;
constexpr std::size_t coff_header_size = 20;  // after the signature
constexpr std::size_t opt_size_of_image = 56; // 32-bit, inside the optional header

}
