// The PE32+ headers: one reader for the bootstrapper and the image builder.
#include "formats/pe.h"

#include "formats/le.h"

namespace {

// Validates PE32+ headers held in memory and answers questions about their sections. read_headers
// goes through the chain of headers, checking that each piece lies inside the buffer before
// loading it, and fills a Headers with values and offsets. Headers keeps the caller's pointer
// instead of a copy, so the bytes must outlive it. section() decodes one section header on demand
// from that pointer, and both check_file_extent and loaded_end build on it, so they need a Headers
// from a successful read.
constexpr std::uint16_t machine_aarch64 = 0xaa64;
constexpr std::uint16_t pe32_plus = 0x20b;
constexpr std::uint32_t pe_signature = 0x00004550; // "PE\0\0"

// Offsets inside the optional header.
constexpr std::size_t opt_section_alignment = 32;
constexpr std::size_t opt_file_alignment = 36;
constexpr std::size_t opt_size_of_headers = 60;
constexpr std::size_t opt_checksum = 64;
// Reaches just past the four bytes at opt_size_of_headers, the furthest field loaded whatever the
// directories hold.
constexpr std::size_t opt_min_size = 64;
constexpr std::size_t opt_directory_count = 108;
constexpr std::size_t opt_directories = 112;
constexpr unsigned certificate_directory = 4;

// Compares without adding, so a large offset and length cannot wrap. For size 100 and at 90, a len
// of 10 passes and 11 fails; at 101 fails before the subtraction could go below zero.
bool holds(std::size_t size, std::size_t at, std::size_t len)
{
  return at <= size && len <= size - at;
}

}

Boot_status Pe::read_headers(const unsigned char *bytes, std::size_t size, Headers *out)
{
  // 0x40 bytes cover the 32-bit field at 0x3c that is loaded next.
  if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z')
    return Boot_status::Pe_no_mz_header;
  std::uint32_t const pe = Le::load<std::uint32_t>(bytes + pe_offset);
  if (!holds(size, pe, signature_size))
    return Boot_status::Pe_cut_short;
  if (Le::load<std::uint32_t>(bytes + pe) != pe_signature)
    return Boot_status::Pe_no_signature;

  std::size_t const coff = std::size_t(pe) + signature_size;
  if (!holds(size, coff, coff_header_size))
    return Boot_status::Pe_cut_short;
  Headers &h = *out;
  // Clearing everything makes 0 the answer for fields not reached, such as the certificate entry.
  // Errors returned before this point leave *out untouched.
  h = Headers{};
  h.bytes = bytes;
  h.size = size;
  h.machine = Le::load<std::uint16_t>(bytes + coff);
  if (h.machine != machine_aarch64)
    return Boot_status::Pe_not_aarch64;
  h.section_count = Le::load<std::uint16_t>(bytes + coff + 2);
  std::uint16_t const opt_size = Le::load<std::uint16_t>(bytes + coff + 16);

  std::size_t const opt = coff + coff_header_size;
  if (!holds(size, opt, 2))
    return Boot_status::Pe_cut_short;
  if (opt_size < opt_min_size || Le::load<std::uint16_t>(bytes + opt) != pe32_plus)
    return Boot_status::Pe_not_pe32_plus;
  if (!holds(size, opt, opt_min_size))
    return Boot_status::Pe_cut_short;
  if (h.section_count == 0)
    return Boot_status::Pe_no_sections;

  h.section_alignment = Le::load<std::uint32_t>(bytes + opt + opt_section_alignment);
  h.file_alignment = Le::load<std::uint32_t>(bytes + opt + opt_file_alignment);
  h.size_of_image_at = opt + opt_size_of_image;
  h.size_of_image = Le::load<std::uint32_t>(bytes + h.size_of_image_at);
  h.size_of_headers = Le::load<std::uint32_t>(bytes + opt + opt_size_of_headers);
  h.checksum_at = opt + opt_checksum;
  std::size_t const certificates = opt_directories + 8 * certificate_directory;
  // Directory 4 starts at 112 + 8 * 4 = 144, so the optional header must have at least 152 bytes,
  // and the directory count must be at least 5, before the entry counts as present.
  if (opt_size >= certificates + 8)
    {
      if (!holds(size, opt, certificates + 8))
        return Boot_status::Pe_cut_short;
      if (Le::load<std::uint32_t>(bytes + opt + opt_directory_count) > certificate_directory)
        {
          h.certificate_entry_at = opt + certificates;
          h.certificate_table_offset = Le::load<std::uint32_t>(bytes + opt + certificates);
          h.certificate_table_size = Le::load<std::uint32_t>(bytes + opt + certificates + 4);
        }
    }

  // Placed by the size the COFF header states, since the number of directories makes the optional
  // header's length vary.
  h.section_table = opt + opt_size;
  if (!holds(size, h.section_table, section_header_size * std::size_t(h.section_count)))
    return Boot_status::Pe_cut_short;
  return Boot_status::Ok;
}

Boot_status Pe::check_file_extent(Headers const &h, std::size_t file_size, unsigned *section)
{
  // An unsigned image has offset and size 0 and passes. *section is written only for the two
  // section errors.
  if (!holds(file_size, h.certificate_table_offset, h.certificate_table_size))
    return Boot_status::Pe_certificates_past_file;
  for (unsigned i = 0; i < h.section_count; ++i)
    {
      Section const s = h.section(i);
      if (!holds(file_size, s.raw_offset, s.raw_size))
        {
          *section = i;
          return Boot_status::Pe_section_past_file;
        }
      // An alignment of 0 skips the test, which would otherwise divide by zero. With 0x200, raw
      // data at 0x600 passes and at 0x610 does not.
      if (h.file_alignment && s.raw_offset % h.file_alignment)
        {
          *section = i;
          return Boot_status::Pe_section_off_file_alignment;
        }
    }
  return Boot_status::Ok;
}

Pe::Section Pe::Headers::section(unsigned index) const
{
  Section s;
  // index must be below section_count: read_headers checked the table only that far.
  s.header_at = section_table + section_header_size * index;
  const unsigned char *p = bytes + s.header_at;
  for (unsigned i = 0; i < 8; ++i)
    s.name[i] = static_cast<char>(p[i]);
  s.name[8] = 0;
  s.virtual_size = Le::load<std::uint32_t>(p + sec_virtual_size);
  s.virtual_address = Le::load<std::uint32_t>(p + sec_virtual_address);
  s.raw_size = Le::load<std::uint32_t>(p + sec_raw_size);
  s.raw_offset = Le::load<std::uint32_t>(p + sec_raw_offset);
  return s;
}

std::uint64_t Pe::Headers::loaded_end(std::uint64_t rva) const
{
  for (unsigned i = 0; i < section_count; ++i)
    {
      Section const s = section(i);
      // Testing the lower bound first keeps the subtraction from wrapping. For a section at 0x1000
      // with 0x400 loaded bytes, rva 0x1200 gives the end 0x1400, while 0x1400 itself is no longer
      // held.
      if (rva < s.virtual_address || rva - s.virtual_address >= s.loaded_size())
        continue;
      std::uint64_t const end = std::uint64_t(s.virtual_address) + s.loaded_size();
      if (rva >= size_of_image)
        return 0;
      return end < size_of_image ? end : size_of_image;
    }
  return 0;
}
