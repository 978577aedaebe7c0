#pragma once
// Small ELF64 files for tests: a header, a program header table right behind
// it and each segment's file bytes after that, 8-byte aligned. Tests that need
// a malformed file build a sound one and patch it with the offsets below.

#include <cstddef>
#include <cstdint>
#include <vector>

struct Elf_segment
{
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t flags = 5; // PF_R | PF_X
  std::uint64_t phys = 0;
  std::uint64_t virt = 0;         // 0: same as phys
  std::vector<std::uint8_t> data; // file bytes
  std::uint64_t mem_size = 0;     // 0: the size of data
  std::uint64_t align = 0x1000;
};

struct Elf_spec
{
  std::uint16_t type = 2; // ET_EXEC; 3 is ET_DYN
  std::uint64_t entry = 0;
  std::uint8_t elf_class = 2;     // ELFCLASS64
  std::uint8_t data_encoding = 1; // little-endian
  std::uint16_t machine = 183;    // AArch64
  std::vector<Elf_segment> segments;
};

namespace Elf_layout {
constexpr std::size_t header_size = 64;
constexpr std::size_t phdr_size = 56;
constexpr std::size_t e_phoff = 0x20;
constexpr std::size_t e_phentsize = 0x36;
constexpr std::size_t e_phnum = 0x38;
constexpr std::size_t p_offset = 0x08;
constexpr std::size_t p_paddr = 0x18;
constexpr std::size_t p_filesz = 0x20;
constexpr std::size_t p_memsz = 0x28;
inline std::size_t phdr(unsigned i) { return header_size + phdr_size * i; }
}

std::vector<std::uint8_t> build_elf(Elf_spec const &spec);

// Bytes 0, 1, 2, ... of the given length, so copies can be compared.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t seed = 1);

// Overwrites a little-endian field of a built file.
template <typename T> void patch(std::vector<std::uint8_t> &file, std::size_t at, T value)
{
  for (std::size_t i = 0; i < sizeof(T); ++i)
    file.at(at + i) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}
