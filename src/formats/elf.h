#pragma once
// ELF64 executables, as the boot reads the kernel, root pager and root task:
// little-endian AArch64 files whose header, program header table and every
// segment that occupies memory lie inside the file, describing address
// ranges that do not wrap. One reader for the boot's scanning, loading and
// search for the kernel's records, and for the image builder's check.
// Depends on nothing: the file is bytes, wherever they lie.

#include <cstddef>
#include <cstdint>
#include "formats/status.h"

// Where the fields of an ELF64 file lie, and the values read there: the one
// layout of the format, for this reader and for the files the tests build.
namespace Elf_layout {
// The file header, which begins with the 4 bytes of magic.
constexpr char magic[] = "\177ELF";
constexpr std::size_t magic_size = 4;
constexpr std::size_t header_size = 64;
constexpr std::size_t ei_class = 4;
constexpr std::size_t ei_data = 5;
constexpr std::size_t ei_version = 6;
constexpr std::size_t e_type = 0x10;
constexpr std::size_t e_machine = 0x12;
constexpr std::size_t e_version = 0x14;
constexpr std::size_t e_entry = 0x18;
constexpr std::size_t e_phoff = 0x20;
constexpr std::size_t e_ehsize = 0x34;
constexpr std::size_t e_phentsize = 0x36;
constexpr std::size_t e_phnum = 0x38;

constexpr unsigned char elfclass64 = 2;
constexpr unsigned char elfdata2lsb = 1;
constexpr unsigned char ev_current = 1;
constexpr std::uint16_t em_aarch64 = 183;

// A program header.
constexpr std::size_t phdr_size = 56;
constexpr std::size_t p_type = 0x00;
constexpr std::size_t p_flags = 0x04;
constexpr std::size_t p_offset = 0x08;
constexpr std::size_t p_vaddr = 0x10;
constexpr std::size_t p_paddr = 0x18;
constexpr std::size_t p_filesz = 0x20;
constexpr std::size_t p_memsz = 0x28;
constexpr std::size_t p_align = 0x30;

constexpr std::uint32_t pt_null = 0;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_dynamic = 2;

constexpr std::uint32_t pf_x = 1;
constexpr std::uint32_t pf_w = 2;
constexpr std::uint32_t pf_r = 4;
}

// Segment kind word made for each program header.
namespace Segment {
constexpr std::uint32_t readable = 1u << 0;
constexpr std::uint32_t writable = 1u << 1;
constexpr std::uint32_t executable = 1u << 2;
constexpr std::uint32_t loadable = 3u << 8;
constexpr std::uint32_t loaded_bit = 1u << 8; // the one bit of loadable the loading steps test
constexpr std::uint32_t class_shift = 16;
constexpr std::uint32_t class_mask = 0xffu << class_shift;
constexpr std::uint32_t class_dynamic = 0x01;
constexpr std::uint32_t class_kernel_info = 0x10;
constexpr std::uint32_t class_kernel_options = 0x11;
}

struct Segment_info
{
  std::uint64_t file_offset;
  std::uint64_t file_size;
  std::uint64_t phys;
  std::uint64_t virt;
  std::uint64_t mem_size;
  std::uint64_t align;
  std::uint32_t kind;

  std::uint32_t segment_class() const
  {
    return (kind & Segment::class_mask) >> Segment::class_shift;
  }
  // A segment the scan reserves and the load copies: the loading steps look
  // at bit 8 of the kind word only.
  bool occupies_memory() const { return (kind & Segment::loaded_bit) && mem_size > 0; }
};

// Where a segment's memory begins once shifted by offset; false when its
// range would run past the top of the address space (its exclusive end must
// be an address, as the load report prints it).
bool placed_at(Segment_info const &seg, std::uint64_t offset, std::uint64_t *first);

class Elf_file
{
public:
  // Checks the `size` bytes at `bytes` as an executable; the file is read in
  // place and must stay while the reader is used.
  Boot_status read(const unsigned char *bytes, std::uint64_t size);

  std::uint64_t entry() const;

  // Calls take(segment) for every program header whose type is not 0, in
  // the table's order; returns take's first non-zero result, else 0.
  template <typename Take> int for_each_segment(Take take) const
  {
    Segment_info seg;
    for (unsigned i = 0; i < _count; ++i)
      if (segment(i, &seg))
        if (int const result = take(seg))
          return result;
    return 0;
  }

  // The first segment of the class (Segment::class_kernel_info, say); false
  // when there is none.
  bool find_class(std::uint32_t segment_class, Segment_info *out) const;

private:
  // Program header i; false for one of type 0.
  bool segment(unsigned i, Segment_info *out) const;

  const unsigned char *_bytes = nullptr;
  std::uint64_t _size = 0;
  const unsigned char *_first_header = nullptr;
  std::uint16_t _count = 0;
  std::uint16_t _entry_size = 0;
};
