// Reads a packed image with every offset checked against the module area.
#include "tools/host/image_reader.h"

#include <cstring>
#include <map>
#include "formats/le.h"
#include "formats/module_image.h"
#include "tools/host/pe_image.h"
#include "tools/host/signing.h"

namespace {

[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

// Reads the file at addresses relative to the image base, inside a range
// [start, end) of them that lies in the loaded part of one section.
struct Reader
{
  Pe_image const &pe;
  std::uint64_t start;
  std::uint64_t end;
  const char *range; // what the range is called in messages

  bool holds(std::uint64_t rva, std::uint64_t len) const
  {
    return rva >= start && rva <= end && len <= end - rva;
  }

  std::uint8_t const *bytes(std::uint64_t rva, std::uint64_t len, std::string const &what) const
  {
    if (!holds(rva, len))
      fail(what + " lies outside the " + range);
    return pe.file.data() + *pe.file_offset(rva, len);
  }

  std::string string(std::uint64_t rva, std::string const &what) const
  {
    const char *s = reinterpret_cast<const char *>(bytes(rva, 1, what));
    std::size_t room = end - rva;
    std::size_t len = strnlen(s, room);
    if (len == room)
      fail(what + " has no terminating NUL inside the " + range);
    return std::string(s, len);
  }

  // An attribute block at rva; with `optional` a block without "ATTR" is no
  // attributes, otherwise an error.
  Attributes attributes(std::uint64_t rva, bool optional, std::string const &what) const
  {
    if (std::memcmp(bytes(rva, sizeof Attr::magic, what), Attr::magic, sizeof Attr::magic) != 0)
      {
        if (optional)
          return {};
        fail(what + ": no \"ATTR\" block");
      }

    Attributes attrs;
    for (std::uint64_t at = rva + sizeof Attr::magic;;)
      {
        if (!holds(at, 1))
          fail(what + ": attribute block not closed inside the " + range);
        const unsigned char *p = bytes(at, 1, what);
        if (!holds(at, Attr::head_size(*p)))
          fail(what + ": attribute entry cut short at the end of the " + range);
        Attr::Entry e;
        const unsigned char *next;
        if (!Attr::read(p, &e, &next))
          return attrs;
        std::uint64_t room = end - at - Attr::head_size(*p);
        if (e.key_len > room || e.value_len > room - e.key_len)
          fail(what + ": attribute entry runs past the " + range);
        attrs.emplace_back(std::string(reinterpret_cast<const char *>(e.key), e.key_len),
                           std::string(reinterpret_cast<const char *>(e.value), e.value_len));
        at += Attr::head_size(*p) + e.key_len + e.value_len;
      }
  }
};

// The module area: from the image attribute block to the end of the loaded
// part of its section.
Reader module_area(Pe_image const &pe, std::uint64_t attr_block)
{
  for (Pe_section const &s : pe.sections)
    if (attr_block >= s.virtual_address && attr_block - s.virtual_address < s.loaded_size())
      return Reader{pe, attr_block, s.virtual_address + s.loaded_size(), "module area"};
  fail("the image attribute block lies outside the image's sections");
}

std::uint64_t max(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

}

const char *kind_name(unsigned kind)
{
  switch (kind)
    {
    case Mod_info::Ordinary: return "module";
    case Mod_info::Kernel: return "kernel";
    case Mod_info::Root_pager: return "rootpager";
    case Mod_info::Root_task: return "roottask";
    default: return "unknown";
    }
}

namespace {

Packed_image read_in_place(std::shared_ptr<Byte_source const> const &source)
{
  Pe_image pe = read_pe(source->bytes());
  std::uint8_t const *record = pe.file.data() + find_info_record(pe);
  if (!Le::load<std::uint32_t>(record + Image_info_record::processing_marker))
    fail("the image has not been packed (no module area); pack it with 'zqimage pack'");

  Packed_image image;
  image.source = source;
  image.end_of_bootstrapper
    = Le::load<std::uint64_t>(record + Image_info_record::end_of_bootstrapper);
  image.attr_offset = Le::load<std::uint64_t>(record + Image_info_record::attribute_block);
  image.header_offset = Le::load<std::uint64_t>(record + Image_info_record::header_offset);
  Reader area = module_area(pe, image.attr_offset);
  image.image_attributes = area.attributes(image.attr_offset, false, "image attribute block");
  image.signers = image_signers(pe);

  Mod_header h;
  std::memcpy(&h, area.bytes(image.header_offset, sizeof h, "module information header"), sizeof h);
  std::uint64_t cmdline = image.header_offset + h.cmdline_offset;
  image.bootstrap_cmdline = area.string(cmdline, "bootstrapper command line");
  std::uint64_t info_end = cmdline + image.bootstrap_cmdline.size() + 1;

  // The whole table first: the count must not size anything before the
  // entries are known to fit.
  std::uint64_t first_entry = image.header_offset + h.first_entry_offset;
  std::uint64_t table_size = sizeof(Mod_info) * std::uint64_t(h.module_count);
  const std::uint8_t *table = area.bytes(first_entry, table_size, "module entry table");
  std::vector<Mod_info> entries(h.module_count);
  if (table_size) // an image without modules: no table to copy, nor a vector to copy it to
    std::memcpy(entries.data(), table, table_size);
  for (unsigned i = 0; i < h.module_count; ++i)
    {
      std::string which = "module " + std::to_string(i);
      std::uint64_t at = first_entry + sizeof(Mod_info) * i;
      Mod_info const &e = entries[i];

      Packed_module m;
      m.index = i;
      m.kind = e.kind();
      auto string = [&](std::int64_t offset, std::string const &what) {
        std::string s = area.string(at + offset, which + " " + what);
        info_end = max(info_end, at + offset + s.size() + 1);
        return s;
      };
      m.name = string(e.name_offset, "name");
      m.cmdline = string(e.cmdline_offset, "command line");
      m.md5_compressed = string(e.md5sum_compr_offset, "compressed digest");
      m.md5 = string(e.md5sum_offset, "digest");
      m.size_uncompressed = e.size_uncompressed;
      std::uint64_t contents = at + e.start_offset;
      m.contents = Bytes_view(area.bytes(contents, e.size, which + " contents"), e.size);
      image.modules.push_back(std::move(m));
    }

  // Attributes only now: where the module information ends is known once
  // every string has been found.
  Reader info{pe, image.header_offset, info_end, "module information"};
  for (unsigned i = 0; i < h.module_count; ++i)
    {
      std::uint64_t at = first_entry + sizeof(Mod_info) * i;
      image.modules[i].attributes = info.attributes(at + entries[i].attr_offset, true,
                                                    "module " + std::to_string(i) + " attributes");
    }
  return image;
}

}

Packed_image read_packed_image(std::shared_ptr<Byte_source const> source)
{
  // A file that shrank meanwhile read as zeros: that, not what the zeros
  // made of it, is the error.
  try
    {
      Packed_image image = read_in_place(source);
      source->check_intact();
      return image;
    }
  catch (Pack_error const &)
    {
      source->check_intact();
      throw;
    }
}

Packed_image read_packed_image(std::vector<std::uint8_t> file)
{
  return read_packed_image(std::make_shared<Memory_bytes>(std::move(file)));
}

Packed_image read_packed_image_file(std::string const &path)
{
  auto file = std::make_shared<Mapped_file>(path, "image");
  try
    {
      return read_packed_image(file);
    }
  catch (Pack_error const &e)
    {
      file->check_intact(); // that error names the file already
      fail("'" + path + "': " + e.message);
    }
}

std::vector<std::string> verify_digests(Packed_image const &image)
{
  std::vector<std::string> faults;
  std::string const empty = md5_hex({});
  std::map<std::pair<const std::uint8_t *, std::size_t>, std::string> digests;
  for (Packed_module const &m : image.modules)
    {
      std::string which = "module " + std::to_string(m.index) + " '" + brief(m.name) + "': ";
      if (m.contents.empty())
        {
          faults.push_back(which + "empty; the bootstrapper refuses modules of size 0");
          continue;
        }
      std::string &actual = digests[{m.contents.data(), m.contents.size()}];
      if (actual.empty())
        actual = md5_hex(m.contents, image.source.get());
      if (m.size_uncompressed != m.contents.size())
        {
          // Stored compressed, its compressed digest is that of the stored
          // bytes; otherwise a size field is damaged.
          faults.push_back(which
                           + (m.md5_compressed == actual
                                ? "stored compressed, which this builder does not handle"
                                : "size " + std::to_string(m.contents.size())
                                    + " differs from the uncompressed size "
                                    + std::to_string(m.size_uncompressed)
                                    + ": the entry is damaged"));
          continue;
        }
      if (m.md5 != actual)
        faults.push_back(which + "digest " + m.md5 + " does not match the contents (" + actual
                         + ")");
      if (m.md5_compressed != empty)
        faults.push_back(which + "compressed digest " + m.md5_compressed
                         + " is not that of empty input for an uncompressed module");
    }
  return faults;
}
