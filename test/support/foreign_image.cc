/*
 * Repacks modules into an image whose module area has another order, alignment or spacing than the
 * packer's. pack_foreign first appends the parts to a buffer in the layout's order, noting each
 * position in Places, and writes the header and entries only afterwards, since their relative
 * offsets may point either way. The buffer then replaces the packed image's tail, and the section
 * sizes, SizeOfImage and info record are brought in line with it.
 */
#include "test/support/foreign_image.h"

#include <algorithm>
#include <cstring>
#include "formats/le.h"
#include "formats/module_image.h"
#include "hostlib/image_reader.h"
#include "hostlib/pe_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Works for any non-zero alignment, not just powers of two: 25 to a multiple of 8 is 32.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

void pad_to(Bytes &b, std::uint64_t alignment) { b.resize(align_up(b.size(), alignment)); }

std::uint64_t append(Bytes &b, const void *bytes, std::size_t size)
{
  std::uint64_t at = b.size();
  auto p = static_cast<const std::uint8_t *>(bytes);
  b.insert(b.end(), p, p + size);
  return at;
}

std::uint64_t append_string(Bytes &b, std::string const &s)
{
  // The extra byte is the NUL that c_str() guarantees.
  return append(b, s.c_str(), s.size() + 1);
}

std::uint64_t append_attr_block(Bytes &b, Pairs const &attrs)
{
  std::uint64_t at = append(b, Attr::magic, sizeof Attr::magic);
  for (auto const &[key, value] : attrs)
    {
      // The first encode call, with no destination, only measures; the second writes into the
      // space just added.
      std::size_t size = Attr::encode(nullptr, key.data(), key.size(), value.data(), value.size());
      std::size_t to = b.size();
      b.resize(to + size);
      Attr::encode(b.data() + to, key.data(), key.size(), value.data(), value.size());
    }
  // A zero byte closes the list, so a block without attributes is the magic and this byte.
  b.push_back(0);
  return at;
}

Pairs module_attributes(Module_spec const &m)
{
  Pairs attrs;
  // An attribute that is not set is left out, not written with an empty value.
  if (m.nodes)
    attrs.emplace_back("nodes", *m.nodes);
  if (m.reloc)
    attrs.emplace_back("reloc", *m.reloc);
  return attrs;
}

// A module's contents, from memory or from its file.
Bytes contents_of(Module_spec const &m)
{
  Bytes b;
  m.read_pieces([&](Bytes_view piece) { b.insert(b.end(), piece.begin(), piece.end()); });
  return b;
}

// Positions within the new area's buffer, not the image. Zero can stand for "not placed yet" in
// attrs, because the image's attribute block takes the start of the buffer.
struct Places
{
  std::uint64_t entry = 0, name = 0, cmdline = 0, md5_compressed = 0, md5 = 0, attrs = 0,
                contents = 0;
};

}

std::vector<Foreign_layout> foreign_layouts()
{
  using L = Foreign_layout;
  // The numbers after an order are the contents' alignment and the gap before each part. An order
  // without Attributes still gets module attributes: they are written among the strings.
  std::vector<Foreign_layout> layouts = {
    {"attributes-after-strings", {L::Header, L::Strings, L::Contents}},
    {"attributes-after-last-string", {L::Header, L::Strings, L::Attributes, L::Contents}},
    {"attributes-after-contents", {L::Header, L::Strings, L::Contents, L::Attributes}},
    {"attributes-between-entries-and-strings", {L::Header, L::Attributes, L::Strings, L::Contents}},
    {"contents-before-header", {L::Contents, L::Header, L::Strings}},
    {"contents-16", {L::Header, L::Strings, L::Contents}, 16},
    {"contents-8", {L::Header, L::Attributes, L::Strings, L::Contents}, 8},
    {"contents-1", {L::Header, L::Strings, L::Contents}, 1},
    {"strings-after-contents", {L::Header, L::Attributes, L::Contents, L::Strings}},
    {"gaps", {L::Header, L::Attributes, L::Strings, L::Contents}, 4096, 24},
    {"misaligned-entry-table", {L::Header, L::Strings, L::Contents}, 1},
    {"empty-image-attributes", {L::Header, L::Attributes, L::Strings, L::Contents}},
    {"empty-attribute-blocks", {L::Contents, L::Header, L::Attributes, L::Strings}, 8},
  };
  for (Foreign_layout &l : layouts)
    {
      // These switches hang on the exact names in the table above; renaming a layout there turns
      // its special case off without an error.
      l.misaligned_entries = l.name == "misaligned-entry-table";
      l.empty_image_attributes = l.name == "empty-image-attributes";
      l.empty_attribute_blocks = l.name == "empty-attribute-blocks";
    }
  return layouts;
}

Bytes pack_foreign(Bytes const &bare, Pack_input const &input, Foreign_layout const &layout)
{
  // zqimage pack's image gives the PE headers and the record; only its
  // module area is laid out anew, from the same place.
  Bytes image = pack_image(bare, input);
  Packed_image const canonical = read_packed_image(image);
  Pe_image const pe = read_pe(image);
  Pe_section const last = pe.last_section();
  std::uint64_t const area = canonical.attr_offset; // a multiple of 4096
  // The same place in two measures: area is an address relative to the image base, area_at a
  // position in the file.
  std::size_t const area_at = *pe.file_offset(area, 0);
  std::size_t const record_at = find_info_record(pe);

  Bytes b;
  // This block comes first so that it keeps the address it had in the packer's image; of the info
  // record, only the header offset is rewritten below.
  append_attr_block(b, layout.empty_image_attributes ? Pairs{} : canonical.image_attributes);
  std::vector<Places> places(input.modules.size());
  bool const blocks_apart
    = std::count(layout.order.begin(), layout.order.end(), Foreign_layout::Attributes) != 0;
  // If the order puts Header later, entry is still 0 here, and so is the result for a module
  // without attributes; the loop after the parts replaces it.
  auto attrs = [&](std::size_t i) {
    Pairs const a = module_attributes(input.modules[i]);
    if (a.empty() && !layout.empty_attribute_blocks)
      return places[i].entry; // offset 0: the entry's magic is not "ATTR"
    return append_attr_block(b, a);
  };

  std::uint64_t header = 0, cmdline = 0;
  for (Foreign_layout::Part part : layout.order)
    {
      // The gap is zero bytes and comes before any alignment padding of the part itself.
      b.resize(b.size() + layout.gap);
      switch (part)
        {
        case Foreign_layout::Header:
          pad_to(b, 8);
          header = b.size();
          // The four extra bytes shift the entry table but not the header; first_entry_offset is
          // later computed from the table's actual position.
          b.resize(header + sizeof(Mod_header) + (layout.misaligned_entries ? 4 : 0));
          // Only reserves the entries and notes where each lies; they are filled in once all parts
          // have positions.
          for (Places &p : places)
            p.entry = b.size() + sizeof(Mod_info) * (&p - places.data());
          b.resize(b.size() + sizeof(Mod_info) * places.size());
          break;
        case Foreign_layout::Strings:
          cmdline = append_string(b, input.bootstrap_cmdline);
          for (std::size_t i = 0; i < places.size(); ++i)
            {
              Module_spec const &m = input.modules[i];
              places[i].name = append_string(b, m.name);
              places[i].cmdline = append_string(b, m.cmdline);
              places[i].md5_compressed = append_string(b, md5_hex({}));
              // The digest covers the same bytes that the Contents part appends.
              Bytes const contents = contents_of(m);
              places[i].md5 = append_string(b, md5_hex(contents));
              if (!blocks_apart)
                places[i].attrs = attrs(i);
            }
          break;
        case Foreign_layout::Attributes:
          for (std::size_t i = 0; i < places.size(); ++i)
            places[i].attrs = attrs(i);
          break;
        case Foreign_layout::Contents:
          for (std::size_t i = 0; i < places.size(); ++i)
            {
              // Aligning within the buffer also aligns within the image for any divisor of 4096,
              // as the area itself starts on such a multiple.
              pad_to(b, layout.contents_alignment);
              Bytes const c = contents_of(input.modules[i]);
              places[i].contents = append(b, c.data(), c.size());
            }
          break;
        }
    }
  // Entries laid out before their module's attributes: offset 0 is fixed now.
  for (std::size_t i = 0; i < places.size(); ++i)
    if (!places[i].attrs)
      places[i].attrs = places[i].entry;

  Mod_header h{};
  std::memcpy(h.magic, Mod_header::magic_text, sizeof h.magic);
  h.module_count = static_cast<std::uint32_t>(places.size());
  h.cmdline_offset = cmdline - header;
  // Without modules there is no entry to point at, so the offset is that of the header's end.
  h.first_entry_offset = places.empty() ? sizeof(Mod_header) : places[0].entry - header;
  Le::store(b.data() + header, h);
  for (std::size_t i = 0; i < places.size(); ++i)
    {
      Places const &p = places[i];
      // Entry offsets are signed and count from the entry itself. For contents at 100 and an entry
      // at 400, the unsigned difference wraps and the cast turns it into -300.
      auto from_entry = [&](std::uint64_t at) { return std::int64_t(at - p.entry); };
      Mod_info e{};
      std::memcpy(e.magic, Mod_info::magic_text, sizeof e.magic);
      e.flags = input.modules[i].kind;
      e.start_offset = from_entry(p.contents);
      // Both sizes are equal because the contents are stored uncompressed.
      e.size = e.size_uncompressed = static_cast<std::uint32_t>(input.modules[i].size());
      e.name_offset = from_entry(p.name);
      e.cmdline_offset = from_entry(p.cmdline);
      e.md5sum_compr_offset = from_entry(p.md5_compressed);
      e.md5sum_offset = from_entry(p.md5);
      e.attr_offset = from_entry(p.attrs);
      Le::store(b.data() + p.entry, e);
    }

  // The area replaces the packer's; the last section and SizeOfImage end
  // with it, as the packer ends them.
  image.resize(area_at);
  image.insert(image.end(), b.begin(), b.end());
  // The virtual size is exact, the raw size rounded up and zero-filled. With a section at 0x3000,
  // the area at 0x5000 and 0x1234 bytes in it, the virtual size is 0x3234, and a file alignment of
  // 0x200 makes the raw size 0x3400.
  std::uint64_t const virtual_size = area + b.size() - last.virtual_address;
  std::uint64_t const raw_size = align_up(virtual_size, pe.file_alignment);
  image.resize(last.raw_offset + raw_size);
  Le::store(image.data() + last.header_at + Pe::sec_virtual_size, std::uint32_t(virtual_size));
  Le::store(image.data() + last.header_at + Pe::sec_raw_size, std::uint32_t(raw_size));
  // Continuing those numbers, the section ends at 0x6234, which a section alignment of 0x1000
  // rounds up to 0x7000.
  Le::store(image.data() + pe.size_of_image_at,
            std::uint32_t(align_up(last.virtual_address + virtual_size, pe.section_alignment)));
  // The record counts from the image base, so the header's position in the buffer is added to the
  // area's address.
  Le::store(image.data() + record_at + Image_info_record::header_offset, area + header);
  return image;
}
