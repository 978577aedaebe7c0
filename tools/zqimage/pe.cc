// PE32+ reading and the extension of the last section over the module area.
#include "pe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include "formats/le.h"
#include "formats/module_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t machine_aarch64 = 0xaa64;
constexpr std::uint16_t pe32_plus = 0x20b;
constexpr std::size_t coff_header_size = 20;
constexpr std::size_t section_header_size = 40;

// Offsets inside the optional header.
constexpr std::size_t opt_section_alignment = 32;
constexpr std::size_t opt_file_alignment = 36;
constexpr std::size_t opt_size_of_image = 56;
// Covers the optional header fields read here, the last of which, SizeOfImage, ends at byte 60.
constexpr std::size_t opt_min_size = 64;

// Offsets inside a section header.
constexpr std::size_t sec_virtual_size = 8;
constexpr std::size_t sec_virtual_address = 12;
constexpr std::size_t sec_raw_size = 16;
constexpr std::size_t sec_raw_offset = 20;

[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

// 0x4345 aligned to 0x200 gives 0x4400. An alignment of 0 or 1 leaves the value alone, which also
// avoids a division by zero when a header holds 0.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a)
{ return a > 1 ? (v + a - 1) / a * a : v; }

template <typename T>
T load_at(Bytes const &b, std::size_t at)
{
  // The order matters: once at is known not to exceed the size, the subtraction cannot wrap
  // around.
  if (at > b.size() || b.size() - at < sizeof(T))
    fail("not a PE file: headers cut short");
  return Le::load<T>(b.data() + at);
}

const auto *const record_magic =
  reinterpret_cast<const std::uint8_t *>(Image_info_record::magic_text);
const auto *const record_magic_end = record_magic + sizeof Image_info_record::magic_text;

std::string hex(std::uint64_t v)
{
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}

// Compares len with what is left of the section instead of adding it to rva, so a huge len cannot
// overflow. With a section at address 0x1000, raw offset 0x400 and raw size 0x200, rva 0x1180 and
// len 0x80 give 0x580, while len 0x81 gives nothing.
std::optional<std::size_t> Pe_image::file_offset(std::uint64_t rva, std::uint64_t len) const
{
  for (Pe_section const &s : sections)
    if (rva >= s.virtual_address && rva - s.virtual_address <= s.raw_size
        && len <= s.raw_size - (rva - s.virtual_address))
      return s.raw_offset + (rva - s.virtual_address);
  return std::nullopt;
}

// Offsets in the file headers belong to no section and give nothing. The end is exclusive, since a
// byte must really exist at the offset.
std::optional<std::uint64_t> Pe_image::rva(std::size_t offset) const
{
  for (Pe_section const &s : sections)
    if (offset >= s.raw_offset && offset - s.raw_offset < s.raw_size)
      return s.virtual_address + (offset - s.raw_offset);
  return std::nullopt;
}

// Goes by address, not by the order of the section table. There must be at least one section,
// which read_pe ensures.
Pe_section const &Pe_image::last_section() const
{
  return *std::max_element(sections.begin(), sections.end(),
                           [](Pe_section const &a, Pe_section const &b)
                           { return a.virtual_address < b.virtual_address; });
}

// Follows the chain from the MZ header to the PE signature, the COFF header, the optional header
// and the section table. Header fields are read through load_at, so a truncated file ends in an
// error and not in a read past the buffer.
Pe_image read_pe(Bytes file)
{
  // 0x40 bytes are enough to hold the four-byte field at 0x3c that points to the PE signature.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z')
    fail("not a PE file: no MZ header");
  std::uint32_t pe = load_at<std::uint32_t>(file, 0x3c);
  if (load_at<std::uint32_t>(file, pe) != 0x00004550)   // "PE\0\0"
    fail("not a PE file: no PE signature");

  std::size_t coff = pe + 4;
  std::uint16_t machine = load_at<std::uint16_t>(file, coff);
  if (machine != machine_aarch64)
    fail("not an AArch64 image: machine " + hex(machine));
  std::uint16_t section_count = load_at<std::uint16_t>(file, coff + 2);
  std::uint16_t opt_size = load_at<std::uint16_t>(file, coff + 16);

  std::size_t opt = coff + coff_header_size;
  if (opt_size < opt_min_size || load_at<std::uint16_t>(file, opt) != pe32_plus)
    fail("not a PE32+ image");
  if (section_count == 0)
    fail("PE image without sections");

  Pe_image image;
  image.section_alignment = load_at<std::uint32_t>(file, opt + opt_section_alignment);
  image.file_alignment = load_at<std::uint32_t>(file, opt + opt_file_alignment);
  image.size_of_image_at = opt + opt_size_of_image;
  image.size_of_image = load_at<std::uint32_t>(file, image.size_of_image_at);

  // The table starts where the optional header ends by its declared size, which may be larger than
  // the part read here.
  std::size_t table = opt + opt_size;
  for (unsigned i = 0; i < section_count; ++i)
    {
      std::size_t h = table + section_header_size * i;
      Pe_section s;
      s.header_at = h;
      s.virtual_size = load_at<std::uint32_t>(file, h + sec_virtual_size);
      s.virtual_address = load_at<std::uint32_t>(file, h + sec_virtual_address);
      s.raw_size = load_at<std::uint32_t>(file, h + sec_raw_size);
      s.raw_offset = load_at<std::uint32_t>(file, h + sec_raw_offset);
      const char *name = reinterpret_cast<const char *>(file.data() + h);
      // A name of eight characters has no NUL behind it, so its length is limited. The loads above
      // have already shown that these bytes lie within the file.
      s.name.assign(name, strnlen(name, 8));
      // Added in 64 bits, since two 32-bit values could wrap around and pass the test.
      if (std::uint64_t(s.raw_offset) + s.raw_size > file.size())
        fail("section " + s.name + " runs past the end of the file");
      image.sections.push_back(s);
    }
  // Moved only now, because the loads above still read from file.
  image.file = std::move(file);
  return image;
}

std::size_t find_info_record(Pe_image const &image)
{
  Bytes const &f = image.file;
  auto at = std::search(f.begin(), f.end(), record_magic, record_magic_end);
  if (at == f.end())
    fail("no image info record: not a bootstrapper image");
  std::size_t offset = static_cast<std::size_t>(at - f.begin());
  // Both the first and the last byte of the record must lie in raw section data; otherwise the
  // loader would not map what is written there.
  if (f.size() - offset < Image_info_record::size || !image.rva(offset)
      || !image.rva(offset + Image_info_record::size - 1))
    fail("the image info record lies outside the image's sections");
  return offset;
}

// Every check on the bare image and on the resulting size comes before the first byte is changed.
Bytes pack_image(Bytes bare, Pack_input const &input)
{
  Pe_image image = read_pe(std::move(bare));
  std::size_t record = find_info_record(image);
  // A bare image holds 0 in this field. Packing stores marker_packed there, which is how a second
  // run is noticed.
  if (Le::load<std::uint32_t>(image.file.data() + record + Image_info_record::processing_marker))
    fail("the image has been packed already; --bootstrap takes the bare image as built "
         "(build/bootstrap.efi)");
  // Once packed, the first magic is the record, whatever the modules hold;
  // that is so only while the bootstrapper itself carries the magic once.
  if (std::search(image.file.begin() + record + 1, image.file.end(), record_magic,
                  record_magic_end) != image.file.end())
    fail("the image info record magic occurs more than once: the record is ambiguous");

  // Refers to the section list, not to the file bytes, so it outlives the resize below and keeps
  // the old values the calculations need.
  Pe_section const &last = image.last_section();
  // The section grows at the end of the file; anything stored behind it would be overwritten by
  // the area or taken into the section.
  if (std::uint64_t(last.raw_offset) + last.raw_size != image.file.size())
    fail("the last section (" + last.name + ") does not end the file");

  // End of the bootstrapper's code, data and bss: nothing of the bare image
  // lies beyond it, so the module area may follow it.
  std::uint64_t end_of_bootstrapper = 0;
  for (Pe_section const &s : image.sections)
    end_of_bootstrapper = std::max(end_of_bootstrapper, s.virtual_address + s.mapped_size());
  // Sections may hold more raw data than they map, and SizeOfImage may reach further still, so the
  // area starts beyond the largest of the three.
  std::uint64_t area_rva = align_up(std::max({end_of_bootstrapper,
                                              std::uint64_t(last.virtual_address) + last.raw_size,
                                              std::uint64_t(image.size_of_image)}), 4096);

  // The address within the loaded image serves as the area's offset, so the places that come back
  // hold in memory, not in the file.
  Module_area area = build_module_area(input, area_rva);

  // With the last section at address 0x5000 and raw offset 0x4400, an area of 0x2345 bytes at
  // 0x7000 gives a virtual size of 0x4345. File alignment 0x200 makes the raw size 0x4400, and
  // section alignment 0x1000 makes SizeOfImage 0xa000.
  std::uint64_t virtual_size = area_rva + area.bytes.size() - last.virtual_address;
  std::uint64_t raw_size = align_up(virtual_size, image.file_alignment);
  std::uint64_t size_of_image = align_up(last.virtual_address + virtual_size,
                                         image.section_alignment);
  // The header fields are 32 bits wide; this test is what makes the narrowing casts below
  // lossless.
  if (size_of_image > 0xffffffffu || last.raw_offset + raw_size > 0xffffffffu)
    fail("the packed image would be larger than 4 GiB");

  Bytes &f = image.file;
  // The zeros also fill the gap between the old raw data and the area. That gap includes the last
  // section's bss, which now comes from the file and must read as zero.
  f.resize(last.raw_offset + raw_size, 0);
  // Keeps the section's fixed distance between address and file offset: in the example above,
  // address 0x7000 lies at file offset 0x6400.
  std::copy(area.bytes.begin(), area.bytes.end(),
            f.begin() + last.raw_offset + (area_rva - last.virtual_address));
  Le::store(f.data() + last.header_at + sec_virtual_size, std::uint32_t(virtual_size));
  Le::store(f.data() + last.header_at + sec_raw_size, std::uint32_t(raw_size));
  Le::store(f.data() + image.size_of_image_at, std::uint32_t(size_of_image));

  // Taken after the resize, which may have moved the bytes; record is an offset and stays valid.
  std::uint8_t *r = f.data() + record;
  Le::store(r + Image_info_record::processing_marker, Image_info_record::marker_packed);
  Le::store(r + Image_info_record::format, Image_info_record::format_value);
  Le::store(r + Image_info_record::base_address, std::uint64_t(0));
  Le::store(r + Image_info_record::end_of_bootstrapper, end_of_bootstrapper);
  // The same place is stored again in attribute_offset below, so the two fields have to change
  // together.
  Le::store(r + Image_info_record::attribute_block, area.attr_offset);
  Le::store(r + Image_info_record::optional_address, std::uint64_t(0));
  Le::store(r + Image_info_record::header_offset, area.header_offset);
  Le::store(r + Image_info_record::attribute_offset, area.attr_offset);
  // f is a reference to a member of image, so a plain return would copy the whole packed file.
  return std::move(f);
}
