// The search for the kernel's info page and options record, and what the
// boot asks of each before it writes into it.
#include "kernel/kernel_records.h"

#include "formats/le.h"
#include "memory/region.h"
#include "zq-bootstrap/kernel_info.h"

namespace {

using Kip = zq_kernel_info_t;
using Record = zq_kernel_options_t;

template <typename T> T field(Kernel_memory const &memory, std::uint64_t address)
{
  unsigned char bytes[sizeof(T)];
  memory.read(address, bytes, sizeof bytes);
  return Le::load<T>(bytes);
}

// The page at a page boundary of the kernel's memory that holds the magic
// (all four bytes inside one stretch) and whose fixed part is the kernel's.
bool page_by_magic(Kernel_memory const &memory, std::uint64_t *page)
{
  std::uint64_t first, last;
  for (unsigned i = 0; memory.stretch(i, &first, &last); ++i)
    {
      if (first > ~0ull - (page_size - 1))
        continue;
      for (std::uint64_t p = round_up_to_page(first); p <= last && last - p >= 3; p += page_size)
        {
          if (field<std::uint32_t>(memory, p) == ZQ_KIP_MAGIC
              && memory.holds(p, sizeof(Kip), "Kernel info page"))
            {
              *page = p;
              return true;
            }
          if (last - p < page_size)
            break; // the last boundary; the next would wrap at the top
        }
    }
  return false;
}

}

Boot_status find_info_page(Elf_file const &kernel, std::uint64_t offset, unsigned node,
                           Kernel_memory const &memory, Record_place *found)
{
  Segment_info segment;
  if (!kernel.find_class(Segment::class_kernel_info, &segment))
    {
      if (!page_by_magic(memory, &found->address))
        return Boot_status::Kip_no_magic_page;
      found->via_elf = false;
      return {};
    }

  std::uint64_t const start = segment.phys + offset;
  for (std::uint64_t k = 0; k + sizeof(Kip) <= segment.mem_size; k += ZQ_KIP_PAGE_SIZE)
    {
      // The pages run up from the segment's start: past the first whose
      // fixed part is not the kernel's, none is. The descriptors need not
      // reach the page's end; init_kip asks for those it writes.
      if (!memory.holds(start + k, sizeof(Kip), "Kernel info page"))
        return {Boot_status::Kip_segment_leaves_kernel, Boot_status::no_module, start + k};
      if (field<std::uint8_t>(memory, start + k + offsetof(Kip, node)) == node)
        {
          found->address = start + k;
          found->via_elf = true;
          return {};
        }
    }
  return Boot_status::Kip_not_in_segment;
}

Boot_status check_info_page(Kernel_memory const &memory, std::uint64_t page)
{
  std::uint32_t const version = field<std::uint32_t>(memory, page + offsetof(Kip, version));
  if ((version & ZQ_KIP_VERSION_MASK) != ZQ_KIP_VERSION)
    return {Boot_status::Kip_version, Boot_status::no_module, page};
  std::uint32_t const md_offset
    = field<std::uint32_t>(memory, page + offsetof(Kip, descriptor_offset));
  if (md_offset < sizeof(Kip))
    return {Boot_status::Kip_descriptors_in_fixed_part, Boot_status::no_module, page};
  return {};
}

Boot_status find_options_record(Elf_file const &kernel, std::uint64_t offset, unsigned node,
                                std::uint64_t info_page, Kernel_memory const &memory,
                                Record_place *found)
{
  Segment_info segment;
  if (!kernel.find_class(Segment::class_kernel_options, &segment))
    {
      found->address = round_up_to_page(info_page + sizeof(Kip));
      found->via_elf = false;
      return {};
    }

  std::uint64_t start = segment.phys + offset;
  // The records run up from the segment's start: past the first that is not
  // the kernel's, none is.
  for (std::uint64_t left = segment.mem_size; left >= sizeof(Record);
       left -= sizeof(Record), start += sizeof(Record))
    {
      if (!memory.holds(start, sizeof(Record), "Kernel options record"))
        return {Boot_status::Kopt_segment_leaves_kernel, Boot_status::no_module, start};
      if (field<std::uint32_t>(memory, start + offsetof(Record, node)) == node)
        {
          found->address = start;
          found->via_elf = true;
          return {};
        }
    }
  return Boot_status::Kopt_not_in_segment;
}

Boot_status check_options_record(Kernel_memory const &memory, std::uint64_t record)
{
  if (!memory.holds(record, sizeof(Record), "Kernel options record")
      || field<std::uint32_t>(memory, record + offsetof(Record, magic)) != ZQ_KOPT_MAGIC)
    return {Boot_status::Kopt_missing, Boot_status::no_module, record};
  if (field<std::uint32_t>(memory, record + offsetof(Record, version)) != ZQ_KOPT_VERSION)
    return {Boot_status::Kopt_version, Boot_status::no_module, record};
  return {};
}
