// Reads a packed image with every offset checked against the file.
#include "image_reader.h"

#include <cstring>
#include "formats/le.h"
#include "formats/module_image.h"
#include "pe.h"

namespace {

// Decodes a packed image into a Packed_image that owns copies of all its data. read_packed_image()
// finds the info record, follows it to the image attributes and the module header, then walks the
// module entries; Reader turns each address into a checked file offset. Any failed check throws
// through fail(). verify_digests() works later on the copies alone and collects faults instead of
// throwing.
[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

// Reads the file at addresses relative to the image base; every read must
// lie in the raw data of one section.
struct Reader
{
  // A reference, so the Pe_image must outlive the Reader and the pointers that bytes() returns.
  Pe_image const &pe;

  std::uint8_t const *bytes(std::uint64_t rva, std::uint64_t len, std::string const &what) const
  {
    auto at = pe.file_offset(rva, len);
    if (!at)
      fail(what + " lies outside the image");
    return pe.file.data() + *at;
  }

  std::string string(std::uint64_t rva, std::string const &what) const
  {
    auto at = pe.file_offset(rva, 1);
    if (!at)
      fail(what + " lies outside the image");
    // The search for the NUL stops at the end of the section. If strnlen uses up the whole range
    // there was none, and the string is refused instead of running on into other data.
    std::size_t limit = section_end(*at);
    const char *s = reinterpret_cast<const char *>(pe.file.data() + *at);
    std::size_t len = strnlen(s, limit - *at);
    if (len == limit - *at)
      fail(what + " has no terminating NUL");
    return std::string(s, len);
  }

  std::size_t section_end(std::size_t offset) const
  {
    // A section at 0x400 of size 0x200 gives 0x600 for offset 0x450. Subtracting rather than
    // adding in the test keeps a large raw_size from overflowing. An offset in no section comes
    // back unchanged, which leaves callers no room to read.
    for (Pe_section const &s : pe.sections)
      if (offset >= s.raw_offset && offset - s.raw_offset < s.raw_size)
        return s.raw_offset + s.raw_size;
    return offset;
  }

  // An attribute block at rva; with `optional` a block without "ATTR" is no
  // attributes, otherwise an error.
  Attributes attributes(std::uint64_t rva, bool optional, std::string const &what) const
  {
    auto at = pe.file_offset(rva, sizeof Attr::magic);
    // optional excuses only a missing block, which includes an address outside the image. Once the
    // magic is found, a malformed entry is an error either way.
    if (!at || std::memcmp(pe.file.data() + *at, Attr::magic, sizeof Attr::magic) != 0)
      {
        if (optional)
          return {};
        fail(what + ": no \"ATTR\" block");
      }

    Attributes attrs;
    std::size_t pos = *at + sizeof Attr::magic;
    std::size_t end = section_end(*at);
    for (;;)
      {
        if (pos >= end)
          fail(what + ": attribute block not closed");
        const unsigned char *p = pe.file.data() + pos;
        // The size of an entry's head depends on its first byte, so that byte must be in range
        // first, and the whole head must fit before Attr::read looks at it.
        if (end - pos < Attr::head_size(*p))
          fail(what + ": attribute entry cut short");
        Attr::Entry e;
        const unsigned char *next;
        // A false result marks the end of the block, the only way out of the loop without an
        // error.
        if (!Attr::read(p, &e, &next))
          return attrs;
        std::uint64_t room = end - pos - Attr::head_size(*p);
        // Tested in two steps so that adding two large lengths cannot wrap. With room 10 and a key
        // of 4, a value of up to 6 passes.
        if (e.key_len > room || e.value_len > room - e.key_len)
          fail(what + ": attribute entry runs past the image");
        attrs.emplace_back(std::string(reinterpret_cast<const char *>(e.key), e.key_len),
                           std::string(reinterpret_cast<const char *>(e.value), e.value_len));
        pos += Attr::head_size(*p) + e.key_len + e.value_len;
      }
  }
};

}

const char *kind_name(unsigned kind)
{
  switch (kind)
    {
    case Mod_info::Ordinary: return "module";
    case Mod_info::Kernel: return "kernel";
    case Mod_info::Root_pager: return "rootpager";
    case Mod_info::Root_task: return "roottask";
    // Reading does not reject an unknown kind, so this case can be reached with a real image.
    default: return "unknown";
    }
}

Packed_image read_packed_image(std::vector<std::uint8_t> file)
{
  Pe_image pe = read_pe(std::move(file));
  std::uint8_t const *record = pe.file.data() + find_info_record(pe);
  // A zero marker means there is no module area, so the offsets in the record are not used.
  if (!Le::load<std::uint32_t>(record + Image_info_record::processing_marker))
    fail("the image has not been packed (no module area); pack it with 'zqimage pack'");

  Reader r{pe};
  Packed_image image;
  image.end_of_bootstrapper = Le::load<std::uint64_t>(record + Image_info_record::end_of_bootstrapper);
  image.attr_offset = Le::load<std::uint64_t>(record + Image_info_record::attribute_block);
  image.header_offset = Le::load<std::uint64_t>(record + Image_info_record::header_offset);
  image.image_attributes = r.attributes(image.attr_offset, false, "image attribute block");

  Mod_header h;
  // Copied out because the bytes in the file need not be aligned for the struct.
  std::memcpy(&h, r.bytes(image.header_offset, sizeof h, "module information header"), sizeof h);
  image.bootstrap_cmdline = r.string(image.header_offset + h.cmdline_offset,
                                     "bootstrapper command line");
  // Nothing is allocated from module_count; a count that is too large fails at the first entry
  // outside the image.
  for (unsigned i = 0; i < h.module_count; ++i)
    {
      std::string which = "module " + std::to_string(i);
      // Entries lie in a row behind first_entry_offset, so entry 2 starts two Mod_info sizes after
      // it. The offsets inside an entry count from the entry's own start, hence at + ... below,
      // while the command line above counts from the header.
      std::uint64_t at = image.header_offset + h.first_entry_offset + sizeof(Mod_info) * i;
      Mod_info e;
      std::memcpy(&e, r.bytes(at, sizeof e, which + " entry"), sizeof e);

      Packed_module m;
      m.index = i;
      m.kind = e.kind();
      m.name = r.string(at + e.name_offset, which + " name");
      m.cmdline = r.string(at + e.cmdline_offset, which + " command line");
      m.md5_compressed = r.string(at + e.md5sum_compr_offset, which + " compressed digest");
      m.md5 = r.string(at + e.md5sum_offset, which + " digest");
      m.size_uncompressed = e.size_uncompressed;
      m.attributes = r.attributes(at + e.attr_offset, true, which + " attributes");
      const std::uint8_t *c = r.bytes(at + e.start_offset, e.size, which + " contents");
      // Copied, since pe and its file buffer go away when this function returns.
      m.contents.assign(c, c + e.size);
      image.modules.push_back(std::move(m));
    }
  return image;
}

std::vector<std::string> verify_digests(Packed_image const &image)
{
  std::vector<std::string> faults;
  // An uncompressed module is expected to carry this digest of no data in its compressed field.
  std::string const empty = md5_hex(nullptr, 0);
  for (Packed_module const &m : image.modules)
    {
      std::string which = "module " + std::to_string(m.index) + " '" + m.name + "': ";
      if (m.contents.empty())
        {
          faults.push_back(which + "empty; the bootstrapper refuses modules of size 0");
          continue;
        }
      // Unequal sizes mean the contents are compressed, and the digest tests below, meant for
      // uncompressed modules, are skipped.
      if (m.size_uncompressed != m.contents.size())
        {
          faults.push_back(which + "stored compressed, which this builder does not handle");
          continue;
        }
      std::string actual = md5_hex(m.contents.data(), m.contents.size());
      if (m.md5 != actual)
        faults.push_back(which + "digest " + m.md5 + " does not match the contents (" + actual + ")");
      // Independent of the test before it, so one module can add two faults.
      if (m.md5_compressed != empty)
        faults.push_back(which + "compressed digest " + m.md5_compressed
                         + " is not that of empty input for an uncompressed module");
    }
  return faults;
}
