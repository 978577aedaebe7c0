#pragma once
// The packed module image: one definition and one reader for the
// bootstrapper, the image builder's tools and the simulator. All fields
// little-endian; offsets in bytes.
//
// The module area starts with the image attribute block and ends with the
// section holding it. Inside it the format asks for no order, gap or
// alignment but the header's (a multiple of 8): zqimage pack lays it out as
//   image attribute block ("ATTR" ...), module information header, module
//   entries (96 bytes each), module attribute blocks, strings (header command
//   line, names, command lines, digests), module contents each on a 4 KiB
//   boundary,
// and another builder may put the contents before the header, the attribute
// blocks after the strings or the contents, leave gaps, or place the entry
// table at any byte. Entries are therefore read byte-wise (Le::load).

#include <cstddef>
#include <cstdint>
#include "formats/status.h"

// Image info record: 96 bytes inside the bootstrapper's initialised data,
// accessed byte by byte. The build provides the magic with every other field
// zero; the image builder finds it by its magic and fills it in.
struct Image_info_record
{
  static constexpr char magic_text[] = "<< Pleq Bootstrap Image Info >>"; // 31 + NUL
  static constexpr std::size_t size = 96;

  // Field offsets.
  static constexpr std::size_t magic = 0x00;               // 32 bytes
  static constexpr std::size_t version = 0x20;             // 32-bit, 0
  static constexpr std::size_t processing_marker = 0x24;   // 32-bit, non-zero once packed
  static constexpr std::size_t format = 0x28;              // 64-bit, 3
  static constexpr std::size_t base_address = 0x30;        // 64-bit
  static constexpr std::size_t end_of_bootstrapper = 0x38; // 64-bit
  static constexpr std::size_t attribute_block = 0x40;     // 64-bit address
  static constexpr std::size_t optional_address = 0x48;    // 64-bit
  static constexpr std::size_t header_offset = 0x50;       // 64-bit, from image start
  static constexpr std::size_t attribute_offset = 0x58;    // 64-bit, from image start

  static constexpr std::uint32_t marker_packed = 2;
  static constexpr std::uint64_t format_value = 3;

  unsigned char bytes[size];
};
static_assert(sizeof(Image_info_record) == 96);
static_assert(sizeof(Image_info_record::magic_text) == 32);

// Module information header, 56 bytes, at a multiple of 8.
struct Mod_header
{
  static constexpr char magic_text[] = "<< Pleq-bootstrap-modinfo-hdr >>"; // 32, no NUL stored

  char magic[32];
  std::uint32_t module_count;
  std::uint32_t reserved;
  std::uint64_t cmdline_offset;     // from the header
  std::uint64_t first_entry_offset; // from the header
};
static_assert(sizeof(Mod_header) == 56);
static_assert(offsetof(Mod_header, module_count) == 0x20);
static_assert(offsetof(Mod_header, cmdline_offset) == 0x28);
static_assert(offsetof(Mod_header, first_entry_offset) == 0x30);

// Module entry, 96 bytes; entry i at header + first_entry_offset + 96 * i.
// Every offset is from the entry's own address, two's complement.
struct Mod_info
{
  static constexpr char magic_text[] = "<< Pleq-bootstrap-modinfo-mod >>"; // 32, no NUL stored

  enum Kind : std::uint64_t
  {
    Ordinary = 0,
    Kernel = 1,
    Root_pager = 2,
    Root_task = 3
  };
  static constexpr std::uint64_t kind_mask = 7;

  char magic[32];
  std::uint64_t flags;       // bits 0-2: kind
  std::int64_t start_offset; // contents
  std::uint32_t size;
  std::uint32_t size_uncompressed;
  std::int64_t name_offset;
  std::int64_t cmdline_offset;
  std::int64_t md5sum_compr_offset; // 32 lowercase hex digits and NUL
  std::int64_t md5sum_offset;       // 32 lowercase hex digits and NUL
  std::int64_t attr_offset;         // "ATTR" there, or no attributes

  unsigned kind() const { return static_cast<unsigned>(flags & kind_mask); }

  // The entry at p, at any alignment.
  static Mod_info at(const void *p);
};
static_assert(sizeof(Mod_info) == 96);
static_assert(offsetof(Mod_info, flags) == 0x20);
static_assert(offsetof(Mod_info, start_offset) == 0x28);
static_assert(offsetof(Mod_info, size) == 0x30);
static_assert(offsetof(Mod_info, name_offset) == 0x38);
static_assert(offsetof(Mod_info, cmdline_offset) == 0x40);
static_assert(offsetof(Mod_info, md5sum_compr_offset) == 0x48);
static_assert(offsetof(Mod_info, md5sum_offset) == 0x50);
static_assert(offsetof(Mod_info, attr_offset) == 0x58);

// The image info record's fields, read byte-wise.
struct Image_info
{
  std::uint32_t processing_marker;
  std::uint64_t base_address;
  std::uint64_t end_of_bootstrapper;
  std::uint64_t attribute_block;
  std::uint64_t optional_address;
  std::uint64_t header_offset;

  static Image_info read(const unsigned char *record);
  void write(unsigned char *record) const; // the fields above, nothing else

  // The record as it reads for an image loaded at `base`: the base and the
  // three addresses moved by the difference (the optional one only when it
  // is not 0).
  Image_info relocated(std::uint64_t base) const;
  // The packer did not run, as the boot of an image loaded at `base` sees
  // it: never_processed, or the end of the bootstrapper or the attribute
  // block 0 once relocated.
  bool unprocessed(std::uint64_t base) const;
  // What makes every boot stop, wherever the image is loaded: marker 0 or
  // header offset 0. The tools, which do not know the load address, refuse
  // this much.
  bool never_processed() const;
  // The bootstrapper's own code and data end at or before the module area,
  // which follows them. The boot reserves the bootstrapper up to this end
  // and the module area's parts beside it: an end past the area's start
  // makes the two overlap.
  bool bootstrapper_ends_before_area() const { return end_of_bootstrapper <= attribute_block; }
};

// Attribute blocks: "ATTR", then entries, closed by a byte with bit 7 clear.
// Entry: head byte (bit 7 set; bits 0-1 k, bits 2-3 v), key length in 2^k
// bytes, value length in 2^v bytes, key, value.
namespace Attr {

constexpr char magic[4] = {'A', 'T', 'T', 'R'};

struct Entry
{
  const unsigned char *key;
  std::uint64_t key_len;
  const unsigned char *value;
  std::uint64_t value_len;
};

// Bytes of an entry's head byte and its two length fields.
constexpr std::size_t head_size(unsigned char head)
{
  return 1 + (std::size_t(1) << (head & 3)) + (std::size_t(1) << ((head >> 2) & 3));
}

// Reads the entry at p (just past "ATTR" or past the previous entry); false at
// the closing byte. On success *next is the following entry.
bool read(const unsigned char *p, Entry *entry, const unsigned char **next);

// The entry at p when all of it lies before `end`: Read, with *next the
// following entry; Closed at the closing byte; Cut_short when the closing
// byte or the entry reaches `end` (nothing there is read).
enum Step
{
  Read,
  Closed,
  Cut_short
};
Step read_within(const unsigned char *p, const unsigned char *end, Entry *entry,
                 const unsigned char **next);

// The first entry with the given key in the block whose entries start at p
// (the address just past "ATTR", or nullptr for a module without attributes)
// and which may not reach past `end`; false when there is none. An entry
// that would run past `end` ends the block: nothing there is read.
bool find(const unsigned char *entries, const unsigned char *end, const char *key, Entry *found);

// Encodes one entry with the smallest length fields; returns its size. With
// out == nullptr only measures.
std::size_t encode(unsigned char *out, const void *key, std::uint64_t key_len, const void *value,
                   std::uint64_t value_len);

}

// The module area as one reader sees it: the bytes at addresses [begin, end)
// (physical ones in the boot, relative to the image base in the tools),
// the first of them at `bytes`. Nothing outside it is read.
struct Module_area_view
{
  const unsigned char *bytes;
  std::uint64_t begin;
  std::uint64_t end;

  bool holds(std::uint64_t at, std::uint64_t len) const
  {
    return at >= begin && at <= end && len <= end - at;
  }
  const unsigned char *at(std::uint64_t address) const { return bytes + (address - begin); }

  // The boot rewrites the image info record at `record` before it reads
  // the module information, so the tools could not read those bytes as the
  // boot does: an area that reaches the record ends where the record begins.
  void end_before(std::uint64_t record)
  {
    if (record + Image_info_record::size > begin && record < end)
      end = record > begin ? record : begin;
  }
};

// What the boot's stop says before the words of a status of the module
// information, as the tools that read an image say too.
constexpr char module_info_broken[] = "Module information broken: ";

// The module information at `header` inside the area, every part of it
// checked: the header, the entry table, each string up to its NUL, each
// module's contents and attribute block lie inside the area (else the part
// that is not, of which module, at which address). Whatever passes can be
// read in place without another check.
class Module_info
{
public:
  Boot_status read(Module_area_view const &area, std::uint64_t header);

  Module_area_view const &area() const { return _area; }
  std::uint64_t header() const { return _header; }
  std::uint32_t count() const { return _count; }
  std::uint64_t bootstrap_cmdline() const; // address of the string
  std::uint64_t entry_address(unsigned index) const;
  Mod_info entry(unsigned index) const;
  // The entries of a module's attribute block (just past "ATTR"), or 0 when
  // the four bytes at its attribute offset are not "ATTR" inside the area.
  std::uint64_t attributes(unsigned index) const;
  // The lowest and just past the highest byte of the header, the entry table,
  // the strings and the attribute blocks: what the boot reads after modules
  // have moved.
  std::uint64_t begin() const { return _begin; }
  std::uint64_t end() const { return _end; }

  // Calls take(first, size) for the header, the entry table, every string
  // with its NUL and every attribute block, after a read without error.
  void for_each_part(void (*take)(std::uint64_t first, std::uint64_t size)) const;

private:
  template <typename Take> Boot_status walk(Take take) const;
  void cover(std::uint64_t first, std::uint64_t size);

  Module_area_view _area{};
  std::uint64_t _header = 0;
  std::uint32_t _count = 0;
  std::uint64_t _first_entry = 0;
  std::uint64_t _begin = 0;
  std::uint64_t _end = 0;
};

// An attribute block at `block` in the area: its entries (just past "ATTR"),
// or 0 when the four bytes there are not "ATTR" or not in the area.
std::uint64_t attribute_entries(Module_area_view const &area, std::uint64_t block);
