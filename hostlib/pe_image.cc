// PE32+ reading and the extension of the last section over the module area.
#include "hostlib/pe_image.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "formats/le.h"
#include "formats/module_image.h"
#include "formats/pe.h"
#include "hostlib/image_reader.h"
#include "hostlib/signing.h"
#include "hostlib/hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

const auto *const record_magic
  = reinterpret_cast<const std::uint8_t *>(Image_info_record::magic_text);
const auto *const record_magic_end = record_magic + sizeof Image_info_record::magic_text;

}

std::optional<std::size_t> Pe_image::file_offset(std::uint64_t rva, std::uint64_t len) const
{
  for (Pe_section const &s : sections)
    if (rva >= s.virtual_address && rva - s.virtual_address <= s.loaded_size()
        && len <= s.loaded_size() - (rva - s.virtual_address))
      return s.raw_offset + (rva - s.virtual_address);
  return std::nullopt;
}

std::optional<std::uint64_t> Pe_image::rva(std::size_t offset) const
{
  for (Pe_section const &s : sections)
    if (offset >= s.raw_offset && offset - s.raw_offset < s.loaded_size())
      return s.virtual_address + (offset - s.raw_offset);
  return std::nullopt;
}

Pe_section const &Pe_image::last_section() const
{
  return *std::max_element(
    sections.begin(), sections.end(),
    [](Pe_section const &a, Pe_section const &b) { return a.virtual_address < b.virtual_address; });
}

namespace {

// Sections side by side in memory, as the loader lays them out. Sorted by
// address, each must end before the next begins.
void check_no_overlap(std::vector<Pe_section> sections)
{
  std::sort(sections.begin(), sections.end(), [](Pe_section const &a, Pe_section const &b) {
    return a.virtual_address < b.virtual_address;
  });
  for (std::size_t i = 1; i < sections.size(); ++i)
    {
      Pe_section const &a = sections[i - 1], &b = sections[i];
      if (a.virtual_address + a.mapped_size() > b.virtual_address)
        fail(std::string("sections ") + printable(a.name) + " and " + printable(b.name)
             + " overlap in memory: which bytes the loader leaves there is not known");
    }
}

bool power_of_two(std::uint32_t v) { return v && !(v & (v - 1)); }

// The PE format's limits: FileAlignment a power of two from 512 to 64 KiB,
// SectionAlignment a power of two no smaller, and here no larger than the
// largest AArch64 page (64 KiB). Packing rounds sizes up to them, so any
// other value could make the packed image, or the memory it asks the
// firmware for, of any size.
constexpr std::uint32_t largest_alignment = 0x10000;

void check_alignments(Pe_image const &image)
{
  if (!power_of_two(image.file_alignment) || image.file_alignment < 512
      || image.file_alignment > largest_alignment)
    fail("FileAlignment " + hex(image.file_alignment)
         + " is not a power of two from 0x200 to 0x10000");
  if (!power_of_two(image.section_alignment) || image.section_alignment < image.file_alignment
      || image.section_alignment > largest_alignment)
    fail("SectionAlignment " + hex(image.section_alignment)
         + " is not a power of two from the FileAlignment (" + hex(image.file_alignment)
         + ") to 0x10000");
}

// The loader reserves SizeOfImage bytes for the image; a section that
// reaches past them is not loaded as its header says.
void check_inside_size_of_image(Pe_image const &image)
{
  for (Pe_section const &s : image.sections)
    if (s.virtual_address + s.mapped_size() > image.size_of_image)
      fail(std::string("section ") + printable(s.name) + " ends at "
           + hex(s.virtual_address + s.mapped_size()) + ", past SizeOfImage "
           + hex(image.size_of_image));
}

}

Pe_image read_pe(Bytes_view file)
{
  Pe::Headers h;
  if (Boot_status const e = Pe::read_headers(file.data(), file.size(), &h))
    fail(e.code == Boot_status::Pe_not_aarch64 ? describe(e) + ": machine " + hex(h.machine)
                                               : describe(e));

  Pe_image image;
  image.section_alignment = h.section_alignment;
  image.file_alignment = h.file_alignment;
  image.size_of_image_at = h.size_of_image_at;
  image.size_of_image = h.size_of_image;
  check_alignments(image);
  image.certificate_table_offset = h.certificate_table_offset;
  image.certificate_table_size = h.certificate_table_size;
  for (unsigned i = 0; i < h.section_count; ++i)
    image.sections.push_back(h.section(i));
  unsigned section = 0;
  if (Boot_status const e = Pe::check_file_extent(h, file.size(), &section))
    {
      if (e.code == Boot_status::Pe_certificates_past_file)
        fail(describe(e));
      Pe_section const &s = image.sections[section];
      std::string what = std::string("section ") + printable(s.name) + " " + describe(e);
      if (e.code == Boot_status::Pe_section_off_file_alignment)
        what += " (PointerToRawData " + hex(s.raw_offset) + ", FileAlignment "
                + hex(image.file_alignment) + "), where an image's sections begin";
      fail(what);
    }
  check_no_overlap(image.sections);
  check_inside_size_of_image(image);
  image.file = file;
  image.headers = h;
  return image;
}

std::size_t find_info_record(Pe_image const &image)
{
  Bytes_view f = image.file;
  auto at = std::search(f.begin(), f.end(), record_magic, record_magic_end);
  if (at == f.end())
    fail("no image info record: not a bootstrapper image");
  std::size_t offset = static_cast<std::size_t>(at - f.begin());
  if (f.size() - offset < Image_info_record::size || !image.rva(offset)
      || !image.rva(offset + Image_info_record::size - 1))
    fail("the image info record lies outside the image's sections");
  return offset;
}

namespace {

// A bare bootstrapper checked for packing, and where its module area goes.
struct Bare_image
{
  Pe_image pe;
  std::size_t record;                // file offset of the image info record
  Pe_section last;                   // the section that grows over the area
  std::uint64_t end_of_bootstrapper; // code, data and bss
  std::uint64_t area_rva;
};

Bare_image check_bare_image(Bytes_view bare)
{
  Bare_image b{read_pe(bare), 0, {}, 0, 0};
  Pe_image const &image = b.pe;
  b.record = find_info_record(image);
  if (Le::load<std::uint32_t>(image.file.data() + b.record + Image_info_record::processing_marker))
    fail("the image has been packed already; --bootstrap takes the bare image as built "
         "(build/bootstrap.efi)");
  // Once packed, the first magic is the record, whatever the modules hold;
  // that is so only while the bootstrapper itself carries the magic once.
  if (std::search(image.file.begin() + b.record + 1, image.file.end(), record_magic,
                  record_magic_end)
      != image.file.end())
    fail("the image info record magic occurs more than once: the record is ambiguous");
  // The signature would not cover the module area; the firmware would refuse
  // the packed image.
  if (image.certificate_table_size)
    fail("the image is signed; pack the unsigned bootstrapper and sign the packed image "
         "(zqimage sign, or pack --sign-key and --sign-cert)");

  b.last = image.last_section();
  if (std::uint64_t(b.last.raw_offset) + b.last.raw_size != image.file.size())
    fail(std::string("the last section (") + printable(b.last.name) + ") does not end the file");

  // End of the bootstrapper's code, data and bss: nothing of the bare image
  // lies beyond it, so the module area may follow it.
  for (Pe_section const &s : image.sections)
    b.end_of_bootstrapper = std::max(b.end_of_bootstrapper, s.virtual_address + s.mapped_size());
  std::uint64_t sections_end = align_up(b.end_of_bootstrapper, image.section_alignment);
  if (image.size_of_image > sections_end)
    fail("SizeOfImage " + hex(image.size_of_image) + " lies beyond the end of the sections ("
         + hex(sections_end) + ")");
  b.area_rva = align_up(
    std::max({b.end_of_bootstrapper, std::uint64_t(b.last.virtual_address) + b.last.raw_size,
              std::uint64_t(image.size_of_image)}),
    4096);
  return b;
}

// The bare image's bytes as they begin the packed image: the last
// section grown over the module area, SizeOfImage, the image info record.
Bytes packed_head(Bare_image const &b, std::uint64_t virtual_size, std::uint64_t raw_size,
                  std::uint64_t size_of_image, std::uint64_t attr_offset,
                  std::uint64_t header_offset)
{
  Bytes head = b.pe.file.copy();
  Le::store(head.data() + b.last.header_at + Pe::sec_virtual_size, std::uint32_t(virtual_size));
  Le::store(head.data() + b.last.header_at + Pe::sec_raw_size, std::uint32_t(raw_size));
  Le::store(head.data() + b.pe.size_of_image_at, std::uint32_t(size_of_image));

  std::uint8_t *r = head.data() + b.record;
  Le::store(r + Image_info_record::processing_marker, Image_info_record::marker_packed);
  Le::store(r + Image_info_record::format, Image_info_record::format_value);
  Le::store(r + Image_info_record::base_address, std::uint64_t(0));
  Le::store(r + Image_info_record::end_of_bootstrapper, b.end_of_bootstrapper);
  Le::store(r + Image_info_record::attribute_block, attr_offset);
  Le::store(r + Image_info_record::optional_address, std::uint64_t(0));
  Le::store(r + Image_info_record::header_offset, header_offset);
  Le::store(r + Image_info_record::attribute_offset, attr_offset);
  return head;
}

void write_packed_image(Bare_image const &b, Pack_input const &input, Image_sink &out)
{
  Module_area_layout area = lay_out_module_area(input, b.area_rva);
  Pe_section const &last = b.last;
  std::uint64_t virtual_size = b.area_rva + area.size - last.virtual_address;
  std::uint64_t raw_size = align_up(virtual_size, b.pe.file_alignment);
  std::uint64_t size_of_image
    = align_up(last.virtual_address + virtual_size, b.pe.section_alignment);
  // SizeOfImage, VirtualSize, SizeOfRawData and PointerToRawData are 32
  // bits: an image they cannot describe is not written at all.
  std::uint64_t file_size = last.raw_offset + raw_size;
  if (size_of_image > 0xffffffffu || file_size > 0xffffffffu)
    fail("the packed image would take " + hex(std::max(size_of_image, file_size))
         + " bytes (a module area of " + hex(area.size) + " bytes for "
         + std::to_string(input.modules.size()) + " modules, each on a 4 KiB boundary, after "
         + hex(b.area_rva) + " of the bootstrapper); a PE image's 32-bit sizes hold at most "
         + "4 GiB - 1");

  Bytes head = packed_head(b, virtual_size, raw_size, size_of_image, area.attr_offset,
                           area.header_offset);
  out.set_size(last.raw_offset + raw_size);
  out.write_at(0, head);
  write_module_area(area, input, out, last.raw_offset + (b.area_rva - last.virtual_address));
}

}

void pack_image(Bytes_view bare, Pack_input const &input, Image_sink &out)
{
  write_packed_image(check_bare_image(bare), input, out);
}

Bytes pack_image(Bytes const &bare, Pack_input const &input)
{
  Bytes_sink sink;
  pack_image(bare, input, sink);
  return std::move(sink.bytes);
}

Bootstrapper_comparison compare_bootstrapper(Bytes_view bare, Packed_image const &image)
{
  Bare_image b = check_bare_image(bare);
  Bytes_view file = image.source->bytes();
  Pe_image packed = read_pe(file);
  Pe_section const &last = packed.last_section();
  Bootstrapper_comparison c;
  if (last.header_at != b.last.header_at || image.attr_offset != b.area_rva)
    {
      c.layout_differs = true;
      return c;
    }
  // What pack_image writes over this bare image: its head, then zeros up to
  // the module area (the bare sections' bss, now loaded from the file).
  Bytes expected = packed_head(b, last.virtual_size, last.raw_size, packed.size_of_image,
                               image.attr_offset, image.header_offset);
  expected.resize(last.raw_offset + (b.area_rva - last.virtual_address), 0);
  if (file.size() < expected.size())
    {
      c.layout_differs = true;
      return c;
    }
  // The signature's own fields: the checksum and the certificate table's entry.
  auto signers_field = [&](std::size_t at) {
    Pe::Headers const &h = packed.headers;
    return (at >= h.checksum_at && at < h.checksum_at + 4)
           || (h.certificate_entry_at && at >= h.certificate_entry_at
               && at < h.certificate_entry_at + 8);
  };
  c.compared = expected.size();
  for (std::size_t at = 0; at < expected.size(); ++at)
    if (file[at] != expected[at] && !signers_field(at))
      {
        if (!c.differing++)
          c.first_difference = at;
      }
  return c;
}

bool pack_image_file(std::string const &bare_path, Pack_input const &input,
                     std::string const &out_path,
                     std::function<bool(Packed_image const &)> const &accept,
                     Signing_key const *sign)
{
  // Packing over the bare image would leave nothing to pack the next time.
  struct stat in_stat, out_stat;
  if (stat(bare_path.c_str(), &in_stat) == 0 && stat(out_path.c_str(), &out_stat) == 0
      && in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino)
    fail("'" + out_path + "' is the bare bootstrapper itself; write the packed image elsewhere");

  Mapped_file bare(bare_path, "bootstrapper");
  Bare_image checked
    = with_context("'" + bare_path + "': ", [&] { return check_bare_image(bare.bytes()); });
  Output_file out(out_path);
  write_packed_image(checked, input, out);
  if (!accept(read_packed_image(out.written())))
    return false;
  if (sign)
    sign_image(*out.written(), *sign, out);
  out.commit();
  return true;
}
