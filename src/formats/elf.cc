// The ELF64 reader: a file is checked before anything in it is trusted.
#include "formats/elf.h"

#include <cstddef>
#include <cstring>
#include "formats/le.h"
#include "zq-bootstrap/kernel_info.h"

namespace {

std::uint32_t segment_kind(std::uint32_t type, std::uint32_t flags)
{
  std::uint32_t kind = 0;
  if (flags & Elf_layout::pf_r)
    kind |= Segment::readable;
  if (flags & Elf_layout::pf_w)
    kind |= Segment::writable;
  if (flags & Elf_layout::pf_x)
    kind |= Segment::executable;

  switch (type)
    {
    case Elf_layout::pt_load: kind |= Segment::loadable; break;
    case Elf_layout::pt_dynamic: kind |= Segment::class_dynamic << Segment::class_shift; break;
    case ZQ_PT_KERNEL_INFO: kind |= Segment::class_kernel_info << Segment::class_shift; break;
    case ZQ_PT_KERNEL_OPTIONS: kind |= Segment::class_kernel_options << Segment::class_shift; break;
    default: break;
    }
  return kind;
}

Segment_info read_program_header(const unsigned char *ph)
{
  Segment_info seg;
  seg.file_offset = Le::load<std::uint64_t>(ph + Elf_layout::p_offset);
  seg.file_size = Le::load<std::uint64_t>(ph + Elf_layout::p_filesz);
  seg.phys = Le::load<std::uint64_t>(ph + Elf_layout::p_paddr);
  seg.virt = Le::load<std::uint64_t>(ph + Elf_layout::p_vaddr);
  seg.mem_size = Le::load<std::uint64_t>(ph + Elf_layout::p_memsz);
  seg.align = Le::load<std::uint64_t>(ph + Elf_layout::p_align);
  seg.kind = segment_kind(Le::load<std::uint32_t>(ph + Elf_layout::p_type),
                          Le::load<std::uint32_t>(ph + Elf_layout::p_flags));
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
  if (size < Elf_layout::header_size
      || std::memcmp(bytes, Elf_layout::magic, Elf_layout::magic_size) != 0)
    return Boot_status::Elf_no_executable;
  if (bytes[Elf_layout::ei_class] != Elf_layout::elfclass64
      || bytes[Elf_layout::ei_data] != Elf_layout::elfdata2lsb
      || Le::load<std::uint16_t>(bytes + Elf_layout::e_machine) != Elf_layout::em_aarch64)
    return Boot_status::Elf_wrong_architecture;

  std::uint64_t const phoff = Le::load<std::uint64_t>(bytes + Elf_layout::e_phoff);
  std::uint16_t const count = Le::load<std::uint16_t>(bytes + Elf_layout::e_phnum);
  std::uint16_t const entry_size = Le::load<std::uint16_t>(bytes + Elf_layout::e_phentsize);
  std::uint64_t const table_size = std::uint64_t(count) * entry_size;
  if (count && (entry_size < Elf_layout::phdr_size || phoff > size || table_size > size - phoff))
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

std::uint64_t Elf_file::entry() const
{
  return Le::load<std::uint64_t>(_bytes + Elf_layout::e_entry);
}

bool Elf_file::segment(unsigned i, Segment_info *out) const
{
  const unsigned char *const header = _first_header + std::size_t(i) * _entry_size;
  if (Le::load<std::uint32_t>(header + Elf_layout::p_type) == Elf_layout::pt_null)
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
