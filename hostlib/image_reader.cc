// Reads a packed image with every offset checked against the module area.
#include "hostlib/image_reader.h"

#include <cstdio>
#include <cstring>
#include <map>
#include "formats/le.h"
#include "formats/module_image.h"
#include "hostlib/pe_image.h"
#include "hostlib/authenticode.h"
#include "hostlib/hex.h"

std::string describe(Boot_status const &status)
{
  char words[128];
  return describe(status, words, sizeof words);
}

namespace {

std::string string_at(Module_area_view const &area, std::uint64_t at)
{
  return reinterpret_cast<const char *>(area.at(at));
}

// The entries of an attribute block, up to its closing byte or to the first
// entry that does not fit into the area.
Attributes attributes_at(Module_area_view const &area, std::uint64_t entries)
{
  Attributes attrs;
  if (!entries)
    return attrs;
  Attr::Entry e;
  for (const unsigned char *p = area.at(entries);
       Attr::read_within(p, area.at(area.end), &e, &p) == Attr::Read;)
    attrs.emplace_back(std::string(reinterpret_cast<const char *>(e.key), e.key_len),
                       std::string(reinterpret_cast<const char *>(e.value), e.value_len));
  return attrs;
}

// The module area as the firmware loads it: from the image attribute block
// to the end of what it copies from the file of the section holding the
// block (Pe::Headers::loaded_end), the part the boot reads too. Empty when
// no section holds the block.
Module_area_view module_area(Pe_image const &pe, std::uint64_t attr_block, std::uint64_t record)
{
  std::uint64_t const end = pe.headers.loaded_end(attr_block);
  if (!end)
    return {pe.file.data(), attr_block, attr_block};
  Module_area_view area{pe.file.data() + *pe.file_offset(attr_block, end - attr_block),
                        attr_block, end};
  area.end_before(record);
  return area;
}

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
  std::size_t const record = find_info_record(pe);
  Image_info const info = Image_info::read(pe.file.data() + record);
  if (info.never_processed())
    fail("the image has not been packed (no module area: the boot stops with \""
         + describe(Boot_status::Image_unprocessed) + "\"); pack it with 'zqimage pack'");
  // Addresses from the image base, where the boot finds them once loaded.
  Image_info const at_base = info.relocated(0);

  Packed_image image;
  image.source = source;
  image.end_of_bootstrapper = at_base.end_of_bootstrapper;
  image.attr_offset = at_base.attribute_block;
  image.header_offset = at_base.header_offset;
  image.signers = image_signers(pe);
  // The firmware loads the image on a page boundary, so the header's place
  // in it decides the boot's alignment assertion.
  if (image.header_offset % 8)
    fail("module information header not 8-byte aligned: the boot fails its assertion "
         + describe(Boot_status::Header_misaligned));

  Module_area_view const area = module_area(pe, image.attr_offset, *pe.rva(record));
  Module_info modules;
  if (Boot_status const e = modules.read(area, image.header_offset))
    fail(module_info_broken + describe(e));
  if (!at_base.bootstrapper_ends_before_area())
    fail("the end of the bootstrapper, " + hex(at_base.end_of_bootstrapper)
         + ", lies past the module area's start " + hex(at_base.attribute_block)
         + ": the boot's region of its own would overlap the modules' (\"region overlap\")");
  image.image_attributes = attributes_at(area, attribute_entries(area, image.attr_offset));
  image.bootstrap_cmdline = string_at(area, modules.bootstrap_cmdline());
  image.info_begin = modules.begin();
  image.info_end = modules.end();
  for (unsigned i = 0; i < modules.count(); ++i)
    {
      std::uint64_t const at = modules.entry_address(i);
      Mod_info const e = modules.entry(i);
      Packed_module m;
      m.index = i;
      m.kind = e.kind();
      m.name = string_at(area, at + e.name_offset);
      m.cmdline = string_at(area, at + e.cmdline_offset);
      m.md5_compressed = string_at(area, at + e.md5sum_compr_offset);
      m.md5 = string_at(area, at + e.md5sum_offset);
      m.size_uncompressed = e.size_uncompressed;
      m.attributes = attributes_at(area, modules.attributes(i));
      m.contents = Bytes_view(area.at(at + e.start_offset), e.size);
      image.modules.push_back(std::move(m));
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
  catch (Host_error const &)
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
  catch (Host_error const &e)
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
