// Attribute blocks: the one decoder and encoder of the bootstrapper and the
// image builder.
#include "formats/module_image.h"
#include <cstring>
#include "formats/le.h"

namespace {

// Checks the parts of a packed module area, steps through attribute blocks and converts the image
// info record to and from a struct. One walk visits the header, entry table, strings, contents and
// attribute blocks. Module_info::read runs it to validate an area and gather the extent of its
// metadata; for_each_part repeats it to hand those pieces to a caller. The accessors then compute
// addresses from the state a successful read leaves, without checking again, so read has to come
// first.
constexpr unsigned char entry_follows = 0x80;

// A length field of 2^exp bytes.
std::uint64_t load_length(const unsigned char *p, unsigned exp)
{
  // Exponents come from two masked bits of a head byte, so default is exactly the 8-byte case.
  switch (exp)
    {
    case 0: return p[0];
    case 1: return Le::load<std::uint16_t>(p);
    case 2: return Le::load<std::uint32_t>(p);
    default: return Le::load<std::uint64_t>(p);
    }
}

void store_length(unsigned char *p, unsigned exp, std::uint64_t v)
{
  switch (exp)
    {
    case 0: p[0] = static_cast<unsigned char>(v); break;
    case 1: Le::store(p, static_cast<std::uint16_t>(v)); break;
    case 2: Le::store(p, static_cast<std::uint32_t>(v)); break;
    default: Le::store(p, v); break;
    }
}

// p + n as an address. The lengths come from the block itself, and the
// image builder's reader checks them against the file only after decoding:
// address arithmetic keeps a huge length from being pointer overflow.
const unsigned char *past(const unsigned char *p, std::uint64_t n)
{
  return reinterpret_cast<const unsigned char *>(reinterpret_cast<std::uintptr_t>(p) + n);
}

// The smallest exponent whose field holds v.
unsigned length_exp(std::uint64_t v)
{
  if (v <= 0xff)
    return 0;
  if (v <= 0xffff)
    return 1;
  if (v <= 0xffffffff)
    return 2;
  return 3;
}

}

// Does no bounds check: the head byte, the length fields and the lengths are taken as they stand.
// read_within makes sure the fields can be read and judges the lengths afterwards. At a closing
// byte neither *entry nor *next is written.
bool Attr::read(const unsigned char *p, Entry *entry, const unsigned char **next)
{
  unsigned char head = p[0];
  if (!(head & entry_follows))
    return false;

  unsigned k = head & 3;
  // Head 0x84 gives k = 0 and v = 1: a one-byte key length at p + 1, a two-byte value length at p
  // + 2, and the key at p + 4.
  unsigned v = (head >> 2) & 3;
  entry->key_len = load_length(p + 1, k);
  entry->value_len = load_length(p + 1 + (1u << k), v);
  entry->key = p + head_size(head);
  entry->value = past(entry->key, entry->key_len);
  *next = past(entry->value, entry->value_len);
  return true;
}

Attr::Step Attr::read_within(const unsigned char *p, const unsigned char *end, Entry *entry,
                             const unsigned char **next)
{
  if (p >= end)
    return Cut_short;
  // The closing byte may be the last one before `end`, and its low bits still yield a head size (3
  // for a zero byte). It must therefore be recognised here, or a block ending flush with the area
  // would count as cut short.
  if (std::size_t(end - p) < head_size(*p))
    return (*p & entry_follows) ? Cut_short : Closed;
  if (!read(p, entry, next))
    return Closed;
  // The head fits, so key is at most `end` and room cannot be negative. Subtracting key_len from
  // room, instead of adding the two lengths, keeps huge lengths from wrapping to a small sum. With
  // room 10 and a key of 4, a value of 6 fits and one of 7 does not.
  std::uint64_t const room = static_cast<std::uint64_t>(end - entry->key);
  if (entry->key_len > room || entry->value_len > room - entry->key_len)
    return Cut_short;
  return Read;
}

bool Attr::find(const unsigned char *entries, const unsigned char *end, const char *key,
                Entry *found)
{
  if (!entries)
    return false;

  // The key is compared by length first, since stored keys carry their length and need no NUL. The
  // loop has no step of its own because read_within moves p on; the pointers in *found lead into
  // the block itself.
  std::size_t len = std::strlen(key);
  Entry e;
  for (const unsigned char *p = entries; read_within(p, end, &e, &p) == Read;)
    if (e.key_len == len && std::memcmp(e.key, key, len) == 0)
      {
        *found = e;
        return true;
      }
  return false;
}

std::size_t Attr::encode(unsigned char *out, const void *key, std::uint64_t key_len,
                         const void *value, std::uint64_t value_len)
{
  // A 5-byte key with a 300-byte value gives k = 0 and v = 1, so the head is 0x84, the fields take
  // 4 bytes and the entry 309. Neither "ATTR" nor the closing byte is written here; both are left
  // to the caller.
  unsigned k = length_exp(key_len);
  unsigned v = length_exp(value_len);
  unsigned char head = static_cast<unsigned char>(entry_follows | (v << 2) | k);
  std::size_t fields = head_size(head);
  std::size_t size = fields + key_len + value_len;
  if (!out)
    return size;

  out[0] = head;
  store_length(out + 1, k, key_len);
  store_length(out + 1 + (1u << k), v, value_len);
  std::memcpy(out + fields, key, key_len);
  std::memcpy(out + fields + key_len, value, value_len);
  return size;
}

Mod_info Mod_info::at(const void *p) { return Le::load<Mod_info>(p); }

Image_info Image_info::read(const unsigned char *r)
{
  Image_info i;
  i.processing_marker = Le::load<std::uint32_t>(r + Image_info_record::processing_marker);
  i.base_address = Le::load<std::uint64_t>(r + Image_info_record::base_address);
  i.end_of_bootstrapper = Le::load<std::uint64_t>(r + Image_info_record::end_of_bootstrapper);
  i.attribute_block = Le::load<std::uint64_t>(r + Image_info_record::attribute_block);
  i.optional_address = Le::load<std::uint64_t>(r + Image_info_record::optional_address);
  i.header_offset = Le::load<std::uint64_t>(r + Image_info_record::header_offset);
  return i;
}

void Image_info::write(unsigned char *r) const
{
  Le::store(r + Image_info_record::processing_marker, processing_marker);
  Le::store(r + Image_info_record::base_address, base_address);
  Le::store(r + Image_info_record::end_of_bootstrapper, end_of_bootstrapper);
  Le::store(r + Image_info_record::attribute_block, attribute_block);
  Le::store(r + Image_info_record::optional_address, optional_address);
  Le::store(r + Image_info_record::header_offset, header_offset);
}

Image_info Image_info::relocated(std::uint64_t base) const
{
  // The difference is taken modulo 2^64, so a load address below the recorded one works too. From
  // base 0x1000 to 0x3000 delta is 0x2000, and an attribute block at 0x5000 moves to 0x7000.
  // header_offset stays, being counted from the image start.
  std::uint64_t const delta = base - base_address;
  Image_info i = *this;
  i.base_address = base;
  i.end_of_bootstrapper += delta;
  i.attribute_block += delta;
  if (optional_address)
    i.optional_address += delta;
  return i;
}

bool Image_info::unprocessed(std::uint64_t base) const
{
  Image_info const loaded = relocated(base);
  return never_processed() || loaded.end_of_bootstrapper == 0 || loaded.attribute_block == 0;
}

bool Image_info::never_processed() const { return processing_marker == 0 || header_offset == 0; }

std::uint64_t attribute_entries(Module_area_view const &area, std::uint64_t block)
{
  if (!area.holds(block, sizeof Attr::magic)
      || std::memcmp(area.at(block), Attr::magic, sizeof Attr::magic) != 0)
    return 0;
  return block + sizeof Attr::magic;
}

namespace {

using Error = Boot_status;

// The string at `at` with its NUL inside the area: its size, or 0.
std::uint64_t string_size(Module_area_view const &area, std::uint64_t at)
{
  if (!area.holds(at, 1))
    return 0;
  // strnlen returns room when it meets no NUL before the end of the area. The size counts the NUL,
  // so an empty string gives 1 and cannot be mistaken for the failure value 0.
  std::size_t const room = area.end - at;
  std::size_t const len = strnlen(reinterpret_cast<const char *>(area.at(at)), room);
  return len == room ? 0 : len + 1;
}

// The attribute block at `block` up to its closing byte: its size; 0 when it
// is no block ("ATTR" is not there); ~0 when it does not close inside the
// area.
constexpr std::uint64_t not_closed = ~std::uint64_t{0};
std::uint64_t attribute_block_size(Module_area_view const &area, std::uint64_t block)
{
  std::uint64_t const entries = attribute_entries(area, block);
  if (!entries)
    return 0;
  const unsigned char *p = area.at(entries);
  const unsigned char *const end = area.at(area.end);
  Attr::Entry e;
  for (;;)
    switch (Attr::read_within(p, end, &e, &p))
      {
      // On Closed p has not moved and still points at the closing byte, hence the + 1. A block
      // without entries is 5 bytes: "ATTR" and the closing byte.
      case Attr::Closed: return static_cast<std::uint64_t>(p - area.at(block)) + 1;
      case Attr::Cut_short: return not_closed;
      case Attr::Read: break;
      }
}

}

// Every part in the order the checks report them: the header, the entry
// table, the bootstrapper's command line, then per module its four strings,
// its contents and its attribute block.
template <typename Take> Boot_status Module_info::walk(Take take) const
{
  // Stops at the first part that fails, but take has already been called for the parts before it.
  // A caller must therefore not rely on what take collected unless the returned status is free of
  // error.
  constexpr unsigned none = Error::no_module;
  if (!_area.holds(_header, sizeof(Mod_header)))
    return {Error::Header_outside, none, _header};
  Mod_header const h = Le::load<Mod_header>(_area.at(_header));
  std::uint64_t const first_entry = _header + h.first_entry_offset;
  // Widened before multiplying: a 32-bit count times 96 could overflow 32 bits but fits easily in
  // 64.
  std::uint64_t const table_size = std::uint64_t(h.module_count) * sizeof(Mod_info);
  if (!_area.holds(first_entry, table_size))
    return {Error::Entry_table_outside, none, first_entry};
  take(_header, sizeof(Mod_header));
  if (table_size) // an image without modules has no table
    take(first_entry, table_size);

  auto string = [&](std::uint64_t at, Error::Code part, unsigned module) {
    std::uint64_t const size = string_size(_area, at);
    if (size)
      take(at, size);
    return size ? Error{} : Error{part, module, at};
  };
  if (Error e = string(_header + h.cmdline_offset, Error::Command_line_outside, none))
    return e;
  for (unsigned i = 0; i < h.module_count; ++i)
    {
      // The offsets below count from this address, not from the header. A negative one wraps when
      // added to the unsigned address and so leads backwards: entry at 0x2000, offset -0x100,
      // string at 0x1f00.
      std::uint64_t const at = first_entry + sizeof(Mod_info) * std::uint64_t(i);
      Mod_info const m = Mod_info::at(_area.at(at));
      struct
      {
        std::int64_t offset;
        Error::Code part;
      } const strings[] = {{m.name_offset, Error::Name_outside},
                           {m.cmdline_offset, Error::Command_line_outside},
                           {m.md5sum_compr_offset, Error::Compressed_digest_outside},
                           {m.md5sum_offset, Error::Digest_outside}};
      for (auto const &s : strings)
        if (Error e = string(at + s.offset, s.part, i))
          return e;
      // Contents are checked but not passed to take, so they do not by themselves widen the range
      // that begin() and end() report.
      if (!_area.holds(at + m.start_offset, m.size))
        return {Error::Contents_outside, i, at + m.start_offset};
      std::uint64_t const block = at + m.attr_offset;
      std::uint64_t const block_size = attribute_block_size(_area, block);
      if (block_size == not_closed)
        return {Error::Attributes_outside, i, block};
      // Size 0 means no "ATTR" at that place, which is allowed: the module simply has no
      // attributes. Only a block that starts and does not close is an error.
      if (block_size)
        take(block, block_size);
    }
  return {};
}

Boot_status Module_info::read(Module_area_view const &area, std::uint64_t header)
{
  // walk works from _area and _header, so both are set first. _count stays 0 unless the walk
  // succeeds, which leaves no modules to visit after an error. The range starts empty at the
  // header and grows in both directions, as parts may lie before it.
  _area = area;
  _header = header;
  _count = 0;
  _begin = _end = header;
  Error const e = walk([this](std::uint64_t first, std::uint64_t size) { cover(first, size); });
  if (e)
    return e;
  Mod_header const h = Le::load<Mod_header>(area.at(header));
  _first_entry = header + h.first_entry_offset;
  _count = h.module_count;
  return {};
}

void Module_info::for_each_part(void (*take)(std::uint64_t first, std::uint64_t size)) const
{
  // The status is dropped because an earlier successful read has already checked the same parts.
  walk(take);
}

// Keeps one enclosing range, so gaps between parts, and any contents lying there, fall inside it.
void Module_info::cover(std::uint64_t first, std::uint64_t size)
{
  if (first < _begin)
    _begin = first;
  if (first + size > _end)
    _end = first + size;
}

std::uint64_t Module_info::bootstrap_cmdline() const
{
  return _header + Le::load<Mod_header>(_area.at(_header)).cmdline_offset;
}

std::uint64_t Module_info::entry_address(unsigned index) const
{
  // index is not compared with _count; the caller keeps it below count().
  return _first_entry + sizeof(Mod_info) * std::uint64_t(index);
}

Mod_info Module_info::entry(unsigned index) const
{
  return Mod_info::at(_area.at(entry_address(index)));
}

std::uint64_t Module_info::attributes(unsigned index) const
{
  return attribute_entries(_area, entry_address(index) + entry(index).attr_offset);
}
