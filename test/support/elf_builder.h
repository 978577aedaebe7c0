#pragma once
// Small ELF64 files for tests: a header, a program header table right behind
// it and each segment's file bytes after that, 8-byte aligned. Tests that need
// a malformed file build a sound one and patch it at the format's offsets
// (Elf_layout, built_phdr).

#include <cstddef>
#include <cstdint>
#include <vector>
#include "formats/elf.h"

struct Elf_segment
{
  std::uint32_t type = Elf_layout::pt_load;
  std::uint32_t flags = Elf_layout::pf_r | Elf_layout::pf_x;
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
  std::uint8_t elf_class = Elf_layout::elfclass64;
  std::uint8_t data_encoding = Elf_layout::elfdata2lsb;
  std::uint16_t machine = Elf_layout::em_aarch64;
  std::vector<Elf_segment> segments;
};

// Where program header i lies in a file of build_elf: the table follows the
// file header.
inline std::size_t built_phdr(unsigned i)
{
  return Elf_layout::header_size + Elf_layout::phdr_size * i;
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
