#pragma once
// The packed module image: one definition for the bootstrapper and the image
// builder. All fields little-endian; offsets in bytes.
//
// Layout of the module area the builder appends to the bare image:
//   image attribute block ("ATTR" ...), module information header (8-aligned),
//   module entries (96 bytes each), strings (header command line, names,
//   command lines, digests), module contents each on a 4 KiB boundary.

#include <cstddef>
#include <cstdint>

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
