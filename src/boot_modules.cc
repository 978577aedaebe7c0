// The module provider over the packed module image: finding the module
// information through the image info record, handing out modules, reserving
// their memory, and which node a module belongs to.
#include "boot_modules.h"

#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "formats/le.h"
#include "image.h"
#include "phys.h"
#include "platform/platform.h"
#include "region.h"

Mod_header *mod_header;
std::uint64_t mod_info_end;
std::uint64_t mod_area_begin, mod_area_end;

namespace {

constexpr unsigned no_module = ~0u;

// The module information comes with the image, and the image may be damaged:
// everything it names must lie in the module area before it is read.
void check_in_area(std::uint64_t first, std::uint64_t size, const char *what,
                   unsigned module = no_module)
{
  if (first >= mod_area_begin && first <= mod_area_end && size <= mod_area_end - first)
    return;
  if (module == no_module)
    panic("Module information broken: %s outside the module area", what);
  panic("Module information broken: %s of module %u outside the module area", what, module);
}

// Just past the NUL of the string at the physical address s; the string
// must end inside the module area.
std::uint64_t string_end(std::uint64_t s, const char *what, unsigned module = no_module)
{
  check_in_area(s, 1, what, module);
  std::size_t const n = strnlen(Phys::ptr<const char>(s), mod_area_end - s);
  check_in_area(s, n + 1, what, module);
  return s + n + 1;
}

std::uint64_t max(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

// The header, the entries, every string and every module's contents inside
// the module area; the farthest NUL of the strings (the header's command
// line, each entry's four strings, all behind the entries) ends the module
// information.
std::uint64_t checked_module_info_end()
{
  check_in_area(mod_header_address(), sizeof(Mod_header), "module information header");
  std::uint32_t const count = mod_header_fields().module_count;
  check_in_area(mod_entry_address(0), std::uint64_t(count) * sizeof(Mod_info),
                "module entry table");
  // Entries are read as records of 64-bit fields, like the header.
  if (mod_header_fields().first_entry_offset % alignof(Mod_info))
    panic("Module information broken: module entry table not 8-byte aligned");

  std::uint64_t end
    = string_end(mod_header_address() + mod_header_fields().cmdline_offset, "command line");
  for (unsigned i = 0; i < count; ++i)
    {
      std::uint64_t e = mod_entry_address(i);
      Mod_info const &m = *mod_entry(i);
      end = max(end, string_end(e + m.name_offset, "name", i));
      end = max(end, string_end(e + m.cmdline_offset, "command line", i));
      end = max(end, string_end(e + m.md5sum_compr_offset, "compressed digest", i));
      end = max(end, string_end(e + m.md5sum_offset, "digest", i));
      check_in_area(e + m.start_offset, m.size, "contents", i);
    }
  return end;
}

// The record is read and written byte by byte: it need not be aligned.
std::uint64_t field(Image_info_record const *r, std::size_t offset)
{
  return Le::load<std::uint64_t>(r->bytes + offset);
}

void set_field(Image_info_record *r, std::size_t offset, std::uint64_t v)
{
  Le::store(r->bytes + offset, v);
}

// A range "first-last" of the "nodes" attribute, or a single number.
struct Node_range
{
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at *p up to end; missing digits read as 0.
std::uint32_t read_number(const unsigned char **p, const unsigned char *end)
{
  std::uint32_t n = 0;
  for (; *p < end && is_digit(**p); ++*p)
    n = n * 10 + (**p - '0');
  return n;
}

// Digits, or digits "-" digits; anything else (a NUL byte included) is invalid.
bool parse_node_item(const unsigned char *item, const unsigned char *end, Node_range *r)
{
  const unsigned char *p = item;
  r->first = r->last = read_number(&p, end);
  if (p < end && *p == '-')
    {
      ++p;
      r->last = read_number(&p, end);
    }
  return p == end;
}

}

void init_modules_infos()
{
  Image_info_record *r = Image::info_record();
  std::uint64_t base = Image::start();
  std::uint64_t delta = base - field(r, Image_info_record::base_address);
  set_field(r, Image_info_record::base_address, base);

  std::uint64_t end = field(r, Image_info_record::end_of_bootstrapper) + delta;
  std::uint64_t attrs = field(r, Image_info_record::attribute_block) + delta;
  set_field(r, Image_info_record::end_of_bootstrapper, end);
  set_field(r, Image_info_record::attribute_block, attrs);
  if (std::uint64_t optional = field(r, Image_info_record::optional_address))
    set_field(r, Image_info_record::optional_address, optional + delta);

  std::uint32_t marker = Le::load<std::uint32_t>(r->bytes + Image_info_record::processing_marker);
  std::uint64_t header_offset = field(r, Image_info_record::header_offset);
  if (marker == 0 || end == 0 || attrs == 0 || header_offset == 0)
    panic("bootstrap ELF file post-processing did not run");

  mod_header = reinterpret_cast<Mod_header *>(
    static_cast<std::uintptr_t>(plat->to_phys(base + header_offset)));
  check(
    (reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0,
    "(reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0",
    Assert_site{"pkg/bootstrap/server/src/boot_modules", __LINE__, "void init_modules_infos()"});

  mod_area_begin = plat->to_phys(attrs);
  mod_area_end = plat->to_phys(Image::loaded_end());
  mod_info_end = checked_module_info_end();
}

std::uint32_t Boot_modules_image_mode::module_count() const
{
  return mod_header_fields().module_count;
}

Module_ref Boot_modules_image_mode::module_at(unsigned index, bool) const
{
  std::uint64_t e = mod_entry_address(index);
  Mod_info const &m = *mod_entry(index);
  Module_ref ref;
  ref.start = e + m.start_offset;
  ref.end = ref.start + m.size;
  ref.name = Phys::ptr<const char>(e + m.name_offset);
  // An attribute offset that leaves the module area means no attributes,
  // as it does to the image builder's reader: nothing outside is read.
  std::uint64_t const attrs = e + m.attr_offset;
  ref.attrs = nullptr;
  ref.attrs_end = Phys::ptr<const unsigned char>(mod_area_end);
  if (attrs >= mod_area_begin && attrs < mod_area_end && mod_area_end - attrs >= sizeof Attr::magic
      && std::memcmp(Phys::ptr<const unsigned char>(attrs), Attr::magic, sizeof Attr::magic) == 0)
    ref.attrs = Phys::ptr<const unsigned char>(attrs) + sizeof Attr::magic;
  return ref;
}

void Boot_modules_image_mode::refuse_empty_modules() const
{
  unsigned count = module_count();
  for (unsigned i = 0; i < count; ++i)
    if (mod_entry(i)->size == 0)
      panic("Module %hu '%s' empty, modules must not have zero size.",
            static_cast<unsigned short>(i), module_at(i).name);
}

void Boot_modules_image_mode::reserve_image_regions()
{
  refuse_empty_modules();

  unsigned count = module_count();
  regions.add(Region(mod_header_address(), mod_info_end - 1, ".modinfo", Region::Boot, 0));
  for (unsigned i = 0; i < count; ++i)
    {
      Module_ref m = module_at(i, false);
      regions.add(
        Region::start_size(m.start, m.size(), module_region_name, Region::Boot, i & 0xff, false));
    }
}

short Boot_modules_image_mode::find_module_for_node(int kind, unsigned node) const
{
  unsigned count = module_count();
  for (unsigned i = 0; i < count; ++i)
    {
      if (static_cast<int>(mod_entry(i)->kind()) != kind)
        continue;
      Module_ref const m = module_at(i, false);
      if (module_belongs_to_node(m.attrs, m.attrs_end, node))
        return static_cast<short>(i);
    }
  return -1;
}

bool module_belongs_to_node(const unsigned char *attrs, const unsigned char *attrs_end,
                            unsigned node)
{
  Attr::Entry nodes;
  if (!Attr::find(attrs, attrs_end, "nodes", &nodes) || nodes.value_len == 0)
    return true;

  const unsigned char *item = nodes.value;
  const unsigned char *value_end = nodes.value + nodes.value_len;
  for (;;)
    {
      const unsigned char *item_end = item;
      while (item_end < value_end && *item_end != ':')
        ++item_end;

      Node_range r;
      if (!parse_node_item(item, item_end, &r))
        {
          Stdio::printf("Invalid 'nodes' range: %.*s\n", static_cast<int>(item_end - item),
                        reinterpret_cast<const char *>(item));
          return false;
        }
      if (r.first <= node && node <= r.last)
        return true;

      // A ":" closing the value, or one followed by a NUL, ends the list.
      if (item_end == value_end || item_end + 1 == value_end || item_end[1] == 0)
        return false;
      item = item_end + 1;
    }
}
