// The bare bootstrapper stand-in, laid out like the real image's start-up
// header: two sections, the data section last and ending the file.
#include "hostlib/bare_image.h"

#include <cstring>
#include "formats/le.h"
#include "formats/module_image.h"

namespace {

// The headers sit at fixed places: the optional header starts 24 bytes after the PE offset, past
// the 4-byte signature and the 20-byte file header, at 0x58, and the section table follows at 0x58
// + 0xa0 = 0xf8.
constexpr std::uint32_t section_alignment = 0x1000;
constexpr std::uint32_t pe_offset = 0x40;
constexpr std::uint32_t opt_offset = pe_offset + 24;
// 112 bytes of fixed PE32+ fields plus six 8-byte data directories make 0xa0, so this has to
// change together with the NumberOfRvaAndSizes of 6 written below.
constexpr std::uint16_t opt_size = 0xa0;
constexpr std::uint32_t section_table = opt_offset + opt_size;

// Works by masking, so the alignment has to be a power of two: 0x3345 becomes 0x4000, and a value
// already aligned stays as it is.
std::uint32_t align_up(std::uint32_t v)
{
  return (v + section_alignment - 1) & ~(section_alignment - 1);
}

// Calls spell out T because it sets the width of the field; a plain literal would deduce int.
template <typename T> void put(std::vector<std::uint8_t> &f, std::size_t at, T v)
{
  Le::store(f.data() + at, v);
}

// Gives the section one address and one size for both memory and file, which keeps file offsets
// equal to addresses. A name has at most 8 bytes; a shorter one is padded by the zeros already in
// the buffer.
void put_section(std::vector<std::uint8_t> &f, unsigned i, const char *name, std::uint32_t address,
                 std::uint32_t size, std::uint32_t flags)
{
  std::size_t h = section_table + 40 * i;
  std::memcpy(f.data() + h, name, std::strlen(name));
  put<std::uint32_t>(f, h + 8, size);     // VirtualSize
  put<std::uint32_t>(f, h + 12, address); // VirtualAddress
  put<std::uint32_t>(f, h + 16, size);    // SizeOfRawData
  put<std::uint32_t>(f, h + 20, address); // PointerToRawData
  put<std::uint32_t>(f, h + 36, flags);
}

}

std::vector<std::uint8_t> make_bare_image(Bare_image_layout const &l)
{
  std::uint32_t text = 0x1000;
  // With the default layout the text ends at 0x3345, so the data starts at 0x4000 and the file
  // ends at 0x5234.
  std::uint32_t data = align_up(text + l.text_size);
  std::uint32_t end = data + l.data_size;
  std::vector<std::uint8_t> f(end, 0);

  f[0] = 'M';
  f[1] = 'Z';
  put<std::uint32_t>(f, 0x3c, pe_offset);
  std::memcpy(f.data() + pe_offset, "PE\0\0", 4);
  put<std::uint16_t>(f, pe_offset + 4, 0xaa64);    // Machine
  put<std::uint16_t>(f, pe_offset + 6, 2);         // NumberOfSections
  put<std::uint16_t>(f, pe_offset + 20, opt_size); // SizeOfOptionalHeader
  put<std::uint16_t>(f, pe_offset + 22, 0x206);    // executable, no line numbers, debug stripped

  put<std::uint16_t>(f, opt_offset, 0x20b);     // PE32+
  put<std::uint32_t>(f, opt_offset + 16, text); // AddressOfEntryPoint
  put<std::uint32_t>(f, opt_offset + 20, text); // BaseOfCode
  put<std::uint32_t>(f, opt_offset + 32, section_alignment);
  put<std::uint32_t>(f, opt_offset + 36, 0x200); // FileAlignment
  put<std::uint32_t>(f, opt_offset + 56, end);   // SizeOfImage
  put<std::uint32_t>(f, opt_offset + 60, text);  // SizeOfHeaders
  put<std::uint16_t>(f, opt_offset + 68, 10);    // Subsystem: EFI application
  put<std::uint32_t>(f, opt_offset + 108, 6);    // NumberOfRvaAndSizes

  // The text section is stretched to the start of the data, 0x3000 bytes by default, so no gap
  // lies between the two.
  put_section(f, 0, ".text", text, data - text, 0x60000020);
  put_section(f, 1, ".data", data, l.data_size, 0xc0000040);

  // Just the magic is written, the bytes around it stay zero. It lands at 0x4123 by default;
  // record_in_data must leave room for it before the end of the data.
  std::memcpy(f.data() + data + l.record_in_data, Image_info_record::magic_text,
              sizeof Image_info_record::magic_text);
  return f;
}
