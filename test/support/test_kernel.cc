/*
 * Builds kernel images in memory for host tests. build_test_kernel grows one byte vector,
 * appending a code page, info pages from make_kip and records from make_options, and notes each
 * one's address as base plus the size reached so far. The finished bytes become the loadable ELF
 * segment, and the optional extra headers only point back into it.
 */
#include "test/support/test_kernel.h"
#include <cstring>

namespace {

constexpr std::uint64_t page = 4096;

}

std::vector<std::uint8_t> make_kip(Kip_spec const &spec)
{
  using Kip = zq_kernel_info_t;
  std::vector<std::uint8_t> kip(ZQ_KIP_PAGE_SIZE, spec.fill);
  // Without the magic, the word keeps the fill bytes.
  if (spec.magic)
    patch<std::uint32_t>(kip, offsetof(Kip, magic), ZQ_KIP_MAGIC);
  patch<std::uint64_t>(kip, offsetof(Kip, version), spec.version);
  kip[offsetof(Kip, version_strings)] = spec.strings_position;
  kip[offsetof(Kip, node)] = static_cast<std::uint8_t>(spec.node);
  patch<std::uint32_t>(kip, offsetof(Kip, descriptor_offset), spec.descriptor_offset);

  // The position counts 16-byte units: 0x30 gives offset 0x300. at() throws if the strings run
  // past the page.
  std::size_t at = 16u * spec.strings_position;
  for (std::string const &s : spec.strings)
    for (char c : s + '\0')
      kip.at(at++) = static_cast<std::uint8_t>(c);
  // Each string already carries its own terminator, so this further zero forms the empty string
  // that ends the list.
  kip.at(at) = 0;
  return kip;
}

std::vector<std::uint8_t> make_options(Options_spec const &spec)
{
  using Record = zq_kernel_options_t;
  std::vector<std::uint8_t> record(sizeof(zq_kernel_options_t), spec.fill);
  patch<std::uint32_t>(record, offsetof(Record, magic), spec.magic);
  patch<std::uint32_t>(record, offsetof(Record, version), spec.version);
  patch<std::uint32_t>(record, offsetof(Record, flags), spec.flags);
  patch<std::uint32_t>(record, offsetof(Record, node), spec.node);
  return record;
}

Test_kernel build_test_kernel(Test_kernel_spec const &spec)
{
  Test_kernel k;
  k.base = spec.base;
  k.entry = spec.base + 0x40;
  k.image.assign(page, 0);
  patch<std::uint32_t>(k.image, 0x40, 0xd503201f); // a NOP at the entry

  std::uint64_t const kips_at = spec.base + page;
  for (Kip_spec const &kip : spec.kips)
    {
      k.kip_at.push_back(spec.base + k.image.size());
      std::vector<std::uint8_t> bytes = make_kip(kip);
      k.image.insert(k.image.end(), bytes.begin(), bytes.end());
      if (!spec.options_header)
        {
          // The page is added even when no record is left for this index, so info pages stay two
          // pages apart. Records beyond the number of info pages are dropped.
          std::vector<std::uint8_t> options(page, 0);
          std::size_t const i = k.kip_at.size() - 1;
          if (i < spec.options.size())
            {
              std::vector<std::uint8_t> record = make_options(spec.options[i]);
              std::memcpy(options.data(), record.data(), record.size());
              k.options_at.push_back(spec.base + k.image.size());
            }
          k.image.insert(k.image.end(), options.begin(), options.end());
        }
    }

  std::uint64_t const options_at = spec.base + k.image.size();
  if (spec.options_header)
    {
      for (Options_spec const &o : spec.options)
        {
          k.options_at.push_back(spec.base + k.image.size());
          std::vector<std::uint8_t> record = make_options(o);
          k.image.insert(k.image.end(), record.begin(), record.end());
        }
      // Rounds up to a whole page: 0x2010 bytes become 0x3000, while an exact multiple stays as it
      // is.
      k.image.resize((k.image.size() + page - 1) & ~(page - 1), 0);
    }

  Elf_spec elf;
  elf.entry = k.entry;
  elf.segments.push_back(Elf_segment{1, 7, spec.base, 0, k.image, 0, page});
  // The info-page segment runs from the first page to the end of the last,
  // over the records between them when they follow their pages.
  std::uint64_t const kips_size = k.kip_at.empty() ? 0 : k.kip_at.back() + page - kips_at;
  // With two info pages at 0x201000 and 0x203000, records between, the size is 0x3000. These
  // headers carry no bytes of their own, only an address range inside the loadable segment.
  if (spec.kip_header)
    elf.segments.push_back(Elf_segment{ZQ_PT_KERNEL_INFO, 6, kips_at, 0, {}, kips_size, page});
  if (spec.options_header && !spec.options.empty())
    elf.segments.push_back(Elf_segment{ZQ_PT_KERNEL_OPTIONS,
                                       6,
                                       options_at,
                                       0,
                                       {},
                                       sizeof(zq_kernel_options_t) * spec.options.size(),
                                       8});
  k.file = build_elf(elf);
  return k;
}
