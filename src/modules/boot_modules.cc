// The module provider over the packed module image: finding the module
// information through the image info record, handing out modules, reserving
// their memory, and which node a module belongs to.
#include "modules/boot_modules.h"

#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "formats/le.h"
#include "modules/image.h"
#include "memory/phys.h"
#include "platform/platform.h"
#include "memory/region.h"

Mod_header *mod_header;
Module_info mod_info;
std::uint64_t mod_info_end;
std::uint64_t mod_area_begin, mod_area_end;

namespace {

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
  // The record is read and written byte by byte: it need not be aligned.
  Image_info_record *r = Image::info_record();
  std::uint64_t base = Image::start();
  Image_info const info = Image_info::read(r->bytes);
  Image_info const loaded = info.relocated(base);
  loaded.write(r->bytes);
  if (info.unprocessed(base))
    panic("%s", Status_words(Boot_status::Image_unprocessed).text);

  mod_header = reinterpret_cast<Mod_header *>(
    static_cast<std::uintptr_t>(plat->to_phys(base + loaded.header_offset)));
  check(
    (reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0,
    Status_words(Boot_status::Header_misaligned).text,
    Assert_site{"pkg/bootstrap/server/src/boot_modules", __LINE__, "void init_modules_infos()"});

  // The module information comes with the image, and the image may be
  // damaged: everything it names must lie in the module area before it is
  // read, by the same reader the tools use.
  mod_area_begin = plat->to_phys(loaded.attribute_block);
  mod_area_end = plat->to_phys(Image::module_area_end(loaded.attribute_block));
  if (mod_area_end < mod_area_begin)
    mod_area_end = mod_area_begin;
  Module_area_view area{
    Phys::ptr<const unsigned char>(mod_area_begin, mod_area_end - mod_area_begin), mod_area_begin,
    mod_area_end};
  area.end_before(plat->to_phys(Phys::addr(r)));
  mod_area_end = area.end;
  if (Boot_status const e = mod_info.read(area, mod_header_address()))
    panic("%s%s", module_info_broken, Status_words(e).text);
  mod_info_end = mod_info.end();
}

void set_mod_contents(unsigned index, std::uint64_t start)
{
  std::uint64_t const entry = mod_entry_address(index);
  Le::store(
    Phys::ptr<unsigned char>(entry + offsetof(Mod_info, start_offset), sizeof(std::int64_t)),
    static_cast<std::int64_t>(start - entry));
}

std::uint32_t Boot_modules_image_mode::module_count() const { return mod_info.count(); }

Module_ref Boot_modules_image_mode::module_at(unsigned index, bool) const
{
  std::uint64_t e = mod_entry_address(index);
  Mod_info const m = mod_entry(index);
  Module_ref ref;
  ref.start = e + m.start_offset;
  ref.end = ref.start + m.size;
  ref.name = Phys::ptr<const char>(e + m.name_offset);
  // An attribute offset that leaves the module area means no attributes,
  // as it does to the tools: nothing outside is read.
  std::uint64_t const attrs = mod_info.attributes(index);
  ref.attrs = attrs ? Phys::ptr<const unsigned char>(attrs) : nullptr;
  ref.attrs_end = Phys::ptr<const unsigned char>(mod_area_end);
  return ref;
}

void Boot_modules_image_mode::refuse_empty_modules() const
{
  unsigned count = module_count();
  for (unsigned i = 0; i < count; ++i)
    if (mod_entry(i).size == 0)
      panic("Module %hu '%s' empty, modules must not have zero size.",
            static_cast<unsigned short>(i), module_at(i).name);
}

namespace {

const char module_info_name[] = ".modinfo";

// The lowest module region that reaches [first, last], or none.
Region const *lowest_module_region(std::uint64_t first, std::uint64_t last)
{
  for (Region const &r : regions)
    if (r.name() == module_region_name && r.overlaps(Region(first, last)))
      return &r;
  return nullptr;
}

bool ends_right_before(Region const &a, Region const &b)
{
  return a.end() != ~0ull && a.end() + 1 == b.begin();
}

// A region of the module information that overlaps or touches r, or none.
Region *info_region_touching(Region const &r)
{
  for (Region &i : regions)
    if (i.name() == module_info_name
        && (i.overlaps(r) || ends_right_before(i, r) || ends_right_before(r, i)))
      return &i;
  return nullptr;
}

// One part of the module information, joined with the parts reserved
// before it that it overlaps or touches: a region per stretch of parts, not
// one per string.
void reserve_info_part(std::uint64_t first, std::uint64_t size)
{
  Region part(first, first + size - 1, module_info_name, Region::Boot, 0);
  // Inside a module's contents the part could not stay reserved once the
  // module moves: added as it is, it is the region overlap it is.
  if (!lowest_module_region(part.begin(), part.end()))
    while (Region *joined = info_region_touching(part))
      {
        part = Region(joined->begin() < part.begin() ? joined->begin() : part.begin(),
                      joined->end() > part.end() ? joined->end() : part.end(), module_info_name,
                      Region::Boot, 0);
        regions.remove(joined);
      }
  regions.add(part);
}

}

// What the boot reads after modules have moved (the header, the entries,
// the strings, the attribute blocks) must not be overwritten by a module
// moved into the module area: those parts are reserved, and only they. The
// bytes between them (a builder's padding, modules' contents) are free to
// placement once the modules have moved.
void Boot_modules_image_mode::reserve_module_info() const
{
  mod_info.for_each_part(reserve_info_part);
}

void Boot_modules_image_mode::reserve_image_regions()
{
  refuse_empty_modules();

  unsigned count = module_count();
  for (unsigned i = 0; i < count; ++i)
    {
      Module_ref m = module_at(i, false);
      regions.add(
        Region::start_size(m.start, m.size(), module_region_name, Region::Boot, i & 0xff, false));
    }
  reserve_module_info();
}

short Boot_modules_image_mode::find_module_for_node(int kind, unsigned node) const
{
  unsigned count = module_count();
  for (unsigned i = 0; i < count; ++i)
    {
      if (static_cast<int>(mod_entry(i).kind()) != kind)
        continue;
      Module_ref const m = module_at(i, false);
      if (module_belongs_to_node(m.attrs, m.attrs_end, node))
        return static_cast<short>(i);
    }
  return -1;
}

Boot_status nodes_rule(const unsigned char *attrs, const unsigned char *attrs_end, unsigned node,
                       bool *belongs, Nodes_item *refused)
{
  *belongs = true;
  Attr::Entry nodes;
  if (!Attr::find(attrs, attrs_end, "nodes", &nodes) || nodes.value_len == 0)
    return {};
  *belongs = false;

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
          *refused = {item, static_cast<std::size_t>(item_end - item)};
          return Boot_status::Nodes_item_invalid;
        }
      if (r.first <= node && node <= r.last)
        {
          *belongs = true;
          return {};
        }

      // A ":" closing the value, or one followed by a NUL, ends the list.
      if (item_end == value_end || item_end + 1 == value_end || item_end[1] == 0)
        return {};
      item = item_end + 1;
    }
}

bool module_belongs_to_node(const unsigned char *attrs, const unsigned char *attrs_end,
                            unsigned node)
{
  bool belongs;
  Nodes_item refused;
  if (Boot_status const status = nodes_rule(attrs, attrs_end, node, &belongs, &refused))
    Stdio::printf("%s: %.*s\n", Status_words(status).text, static_cast<int>(refused.length),
                  reinterpret_cast<const char *>(refused.text));
  return belongs;
}
