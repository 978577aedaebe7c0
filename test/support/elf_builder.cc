/*
 * Builds an ELF64 file for tests in one growing byte vector. build_elf sizes it for the file
 * header and program header table, fills the header, then takes the segments in order, patching
 * each one's table entry and appending its bytes. Fields go through patch, which stores them
 * little-endian whatever data_encoding says.
 */
#include "test/support/elf_builder.h"
#include <cstring>

std::vector<std::uint8_t> build_elf(Elf_spec const &spec)
{
  using namespace Elf_layout;
  // The index one past the last segment gives the table's end: two segments make 64 + 2 * 56 =
  // 176.
  std::size_t data_at = built_phdr(static_cast<unsigned>(spec.segments.size()));
  std::vector<std::uint8_t> file(data_at, 0);

  std::memcpy(file.data(), magic, magic_size);
  file[ei_class] = spec.elf_class;
  file[ei_data] = spec.data_encoding;
  file[ei_version] = ev_current;
  patch<std::uint16_t>(file, e_type, spec.type);
  patch<std::uint16_t>(file, e_machine, spec.machine);
  patch<std::uint32_t>(file, e_version, ev_current);
  patch<std::uint64_t>(file, e_entry, spec.entry);
  patch<std::uint64_t>(file, e_phoff, header_size);
  patch<std::uint16_t>(file, e_ehsize, header_size);
  patch<std::uint16_t>(file, e_phentsize, phdr_size);
  patch<std::uint16_t>(file, e_phnum, spec.segments.size());

  for (unsigned i = 0; i < spec.segments.size(); ++i)
    {
      Elf_segment const &s = spec.segments[i];
      // Rounds up to 8: a file of 125 bytes puts the next data at 128. A segment without data gets
      // offset 0 and adds no padding.
      std::size_t offset = (file.size() + 7) & ~std::size_t(7);
      std::size_t ph = built_phdr(i);
      patch<std::uint32_t>(file, ph + p_type, s.type);
      patch<std::uint32_t>(file, ph + p_flags, s.flags);
      patch<std::uint64_t>(file, ph + p_offset, s.data.empty() ? 0 : offset);
      patch<std::uint64_t>(file, ph + p_vaddr, s.virt ? s.virt : s.phys);
      patch<std::uint64_t>(file, ph + p_paddr, s.phys);
      patch<std::uint64_t>(file, ph + p_filesz, s.data.size());
      patch<std::uint64_t>(file, ph + p_memsz, s.mem_size ? s.mem_size : s.data.size());
      patch<std::uint64_t>(file, ph + p_align, s.align);
      if (!s.data.empty())
        {
          file.resize(offset, 0);
          file.insert(file.end(), s.data.begin(), s.data.end());
        }
    }
  return file;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t seed)
{
  std::vector<std::uint8_t> v(n);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 1 but
  // byte 256 is 2.
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}
