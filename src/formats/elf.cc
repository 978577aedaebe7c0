// The ELF64 reader: a file is checked before anything in it is trusted.
#include "formats/elf.h"

#include <cstddef>
#include <cstring>
#include "formats/le.h"
#include "zq-bootstrap/kernel_info.h"

namespace {

// The ELF64 header fields this reader reads.
namespace Ehdr {
constexpr std::size_t size = 64;
constexpr std::size_t ident_class = 4;
constexpr std::size_t ident_data = 5;
constexpr std::size_t machine = 0x12;
constexpr std::size_t entry = 0x18;
constexpr std::size_t phoff = 0x20;
constexpr std::size_t phentsize = 0x36;
constexpr std::size_t phnum = 0x38;

constexpr unsigned char class_64 = 2;
constexpr unsigned char data_little_endian = 1;
constexpr std::uint16_t machine_aarch64 = 183;
}

// The ELF64 program header.
namespace Phdr {
constexpr std::size_t size = 56;
constexpr std::size_t type = 0x00;
constexpr std::size_t flags = 0x04;
constexpr std::size_t offset = 0x08;
constexpr std::size_t vaddr = 0x10;
constexpr std::size_t paddr = 0x18;
constexpr std::size_t filesz = 0x20;
constexpr std::size_t memsz = 0x28;
constexpr std::size_t align = 0x30;

constexpr std::uint32_t pt_null = 0;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_dynamic = 2;

constexpr std::uint32_t pf_x = 1;
constexpr std::uint32_t pf_w = 2;
constexpr std::uint32_t pf_r = 4;
}

std::uint32_t segment_kind(std::uint32_t type, std::uint32_t flags)
{
  std::uint32_t kind = 0;
  if (flags & Phdr::pf_r)
    kind |= Segment::readable;
  if (flags & Phdr::pf_w)
    kind |= Segment::writable;
  if (flags & Phdr::pf_x)
    kind |= Segment::executable;

  switch (type)
    {
    case Phdr::pt_load: kind |= Segment::loadable; break;
    case Phdr::pt_dynamic: kind |= Segment::class_dynamic << Segment::class_shift; break;
    case ZQ_PT_KERNEL_INFO: kind |= Segment::class_kernel_info << Segment::class_shift; break;
    case ZQ_PT_KERNEL_OPTIONS: kind |= Segment::class_kernel_options << Segment::class_shift; break;
    default: break;
    }
  return kind;
}

Segment_info read_program_header(const unsigned char *ph)
{
  Segment_info seg;
  seg.file_offset = Le::load<std::uint64_t>(ph + Phdr::offset);
  seg.file_size = Le::load<std::uint64_t>(ph + Phdr::filesz);
  seg.phys = Le::load<std::uint64_t>(ph + Phdr::paddr);
  seg.virt = Le::load<std::uint64_t>(ph + Phdr::vaddr);
  seg.mem_size = Le::load<std::uint64_t>(ph + Phdr::memsz);
  seg.align = Le::load<std::uint64_t>(ph + Phdr::align);
  seg.kind = segment_kind(Le::load<std::uint32_t>(ph + Phdr::type),
                          Le::load<std::uint32_t>(ph + Phdr::flags));
  return seg;
}

}

bool placed_at(Segment_info const &seg, std::uint64_t offset, std::uint64_t *first)
{
  *first = seg.phys + offset;
  return seg.mem_size <= ~0ull - *first;
}

Boot_status Elf_file::read(const unsigned char *bytes, std::uint64_t size)
{
  *this = Elf_file{};
  if (size < Ehdr::size || std::memcmp(bytes, "\177ELF", 4) != 0)
    return Boot_status::Elf_no_executable;
  if (bytes[Ehdr::ident_class] != Ehdr::class_64
      || bytes[Ehdr::ident_data] != Ehdr::data_little_endian
      || Le::load<std::uint16_t>(bytes + Ehdr::machine) != Ehdr::machine_aarch64)
    return Boot_status::Elf_wrong_architecture;

  std::uint64_t const phoff = Le::load<std::uint64_t>(bytes + Ehdr::phoff);
  std::uint16_t const count = Le::load<std::uint16_t>(bytes + Ehdr::phnum);
  std::uint16_t const entry_size = Le::load<std::uint16_t>(bytes + Ehdr::phentsize);
  std::uint64_t const table_size = std::uint64_t(count) * entry_size;
  if (count && (entry_size < Phdr::size || phoff > size || table_size > size - phoff))
    return Boot_status::Elf_headers_outside;

  Elf_file checked;
  checked._bytes = bytes;
  checked._size = size;
  checked._first_header = count ? bytes + phoff : nullptr;
  checked._count = count;
  checked._entry_size = entry_size;
  Boot_status status;
  checked.for_each_segment([&](Segment_info const &seg) {
    std::uint64_t first;
    if (!seg.occupies_memory())
      return 0;
    if (seg.file_offset > size || seg.file_size > size - seg.file_offset)
      status = Boot_status::Elf_segment_outside;
    else if (seg.file_size > seg.mem_size)
      status = Boot_status::Elf_file_above_memory;
    else if (!placed_at(seg, 0, &first))
      status = Boot_status::Elf_segment_wraps;
    return status ? 1 : 0;
  });
  if (!status)
    *this = checked;
  return status;
}

std::uint64_t Elf_file::entry() const { return Le::load<std::uint64_t>(_bytes + Ehdr::entry); }

bool Elf_file::segment(unsigned i, Segment_info *out) const
{
  const unsigned char *const header = _first_header + std::size_t(i) * _entry_size;
  if (Le::load<std::uint32_t>(header + Phdr::type) == Phdr::pt_null)
    return false;
  *out = read_program_header(header);
  return true;
}

bool Elf_file::find_class(std::uint32_t segment_class, Segment_info *out) const
{
  return for_each_segment([&](Segment_info const &seg) {
           if (seg.segment_class() != segment_class)
             return 0;
           *out = seg;
           return 1;
         })
         != 0;
}
