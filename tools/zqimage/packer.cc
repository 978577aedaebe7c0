// Lays out the module area: image attributes, header, entries, module
// attributes, strings, contents. Offsets are worked out while the bytes grow;
// the header and the entries are filled in last.
#include "packer.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "formats/le.h"
#include "formats/module_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// build_module_area insists that the area itself starts on such a boundary, so padding inside the
// buffer also aligns the contents within the image.
constexpr std::uint64_t content_alignment = 4096;

// Rounds the size up with zero bytes: with an alignment of 4096, 4097 bytes become 8192, and 4096
// stay as they are.
void pad_to(Bytes &b, std::uint64_t alignment)
{
  b.resize((b.size() + alignment - 1) / alignment * alignment, 0);
}

// Returns where the string starts in the buffer. The closing NUL is the only mark of its end,
// which is why strings with a NUL inside are refused beforehand.
std::uint64_t append_string(Bytes &b, std::string const &s)
{
  std::uint64_t at = b.size();
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return at;
}

// Writes the magic, the encoded pairs in the order given and the closing byte, and returns the
// start of the block in the buffer.
std::uint64_t append_attr_block(Bytes &b, std::vector<std::pair<std::string, std::string>> const &attrs)
{
  std::uint64_t at = b.size();
  b.insert(b.end(), Attr::magic, Attr::magic + sizeof Attr::magic);
  for (auto const &[key, value] : attrs)
    {
      // The first call, without a destination, only yields the encoded length, so that the buffer
      // can grow by exactly that much.
      std::size_t n = Attr::encode(nullptr, key.data(), key.size(), value.data(), value.size());
      std::size_t pos = b.size();
      b.resize(pos + n);
      // The address is taken after the resize, which may have moved the buffer.
      Attr::encode(b.data() + pos, key.data(), key.size(), value.data(), value.size());
    }
  b.push_back(0);   // closing byte: bit 7 clear
  return at;
}

std::string creation_date()
{
  std::time_t t = std::time(nullptr);
  if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"))
    {
      char *end;
      // strtoull sets errno on overflow but does not clear it, so an old value would look like a
      // failure.
      errno = 0;
      unsigned long long v = std::strtoull(epoch, &end, 10);
      // Each test catches something strtoull lets through: an empty text reads as 0, "12x" stops
      // at the x, and "-1" is negated into a huge number.
      if (!*epoch || *end || errno || epoch[0] == '-')
        throw Pack_error{std::string("SOURCE_DATE_EPOCH is not a number of seconds: '")
                         + epoch + "'"};
      t = static_cast<std::time_t>(v);
    }
  std::tm utc;
  char text[32];
  // A value of 0 gives "1970-01-01T00:00:00Z". gmtime_r fails when the year does not fit its
  // field.
  if (!gmtime_r(&t, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc))
    throw Pack_error{"creation date out of range"};
  return text;
}

std::string creation_host()
{
  // The buffer is zeroed and its last byte is withheld from gethostname, so even a name that was
  // cut short ends in a NUL.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return "unknown";
  return host;
}

std::string creation_user()
{
  // Takes the effective user. Without a password entry it falls back to USER and then to a fixed
  // word, so a missing account does not stop the packing.
  if (passwd const *pw = getpwuid(geteuid()))
    return pw->pw_name;
  if (const char *user = std::getenv("USER"))
    return user;
  return "unknown";
}

void check_string(std::string const &s, const char *what, std::size_t index)
{
  if (s.find('\0') != std::string::npos)
    throw Pack_error{"module " + std::to_string(index) + ": " + what + " contains a NUL byte"};
}

void check_module(Module_spec const &m, std::size_t index)
{
  std::string which = "module " + std::to_string(index) + " '" + m.name + "'";
  // Relies on Root_task being the highest kind value; a kind numbered above it would be refused
  // until this limit is raised.
  if (m.kind > Mod_info::Root_task)
    throw Pack_error{which + ": unknown kind " + std::to_string(m.kind)};
  if (m.contents.empty())
    throw Pack_error{which + ": contents are empty; modules must not have zero size"};
  // The entry stores the size in 32 bits, and build_module_area narrows it without a further
  // check.
  if (m.contents.size() > 0xffffffffu)
    throw Pack_error{which + ": contents larger than 4 GiB - 1"};
  check_string(m.name, "name", index);
  check_string(m.cmdline, "command line", index);
}

// The magic's 32 characters without a NUL. Only people and tools read them:
// the bootstrapper never compares them.
void put_magic(char (&field)[32], const char *text)
{
  // Copies exactly 32 bytes, so the text must be at least that long; its terminating NUL is left
  // out.
  std::memcpy(field, text, sizeof field);
}

// Places counted from the start of the area buffer. They are collected while the buffer grows and
// become entry-relative offsets when the entries are written.
struct Entry_places
{
  std::uint64_t entry, attrs, name, cmdline, md5_compressed, md5, contents;
};

}

// Each byte gives two digits, high half first: 0xa7 becomes "a7". A null pointer with size 0 is
// used below to get the digest of no data.
std::string md5_hex(const std::uint8_t *data, std::size_t size)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr))
    throw Pack_error{"MD5 digest failed"};
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i)
    {
      s += hex[digest[i] >> 4];
      s += hex[digest[i] & 15];
    }
  return s;
}

std::vector<std::pair<std::string, std::string>> builder_attributes()
{
  return {{"zqi:creation-date", creation_date()},
          {"zqi:creation-host", creation_host()},
          {"zqi:creation-user", creation_user()},
          {"zqi:creation-name", "zqimage"},
          {"zqi:uefi", "1"}};
}

// Three bases are in play: places are gathered from the buffer start, stored relative to the
// header or to their own entry, and returned relative to the image start. Input is checked before
// anything is laid out.
Module_area build_module_area(Pack_input const &input, std::uint64_t area_offset)
{
  if (area_offset % content_alignment)
    throw Pack_error{"module area offset is not a multiple of 4096"};
  if (input.bootstrap_cmdline.find('\0') != std::string::npos)
    throw Pack_error{"bootstrapper command line contains a NUL byte"};
  for (std::size_t i = 0; i < input.modules.size(); ++i)
    check_module(input.modules[i], i);
  if (input.modules.size() > 0xffffffffu)
    throw Pack_error{"too many modules"};

  auto image_attrs = builder_attributes();
  // Keys are not compared, so a given attribute with the same key as a built-in one is stored as a
  // second pair.
  image_attrs.insert(image_attrs.end(), input.image_attributes.begin(),
                     input.image_attributes.end());

  Bytes b;
  std::uint64_t attr_block = append_attr_block(b, image_attrs);

  pad_to(b, 8);
  std::uint64_t header = b.size();
  std::vector<Entry_places> places(input.modules.size());
  // Reserves the header and the entries as zeros. They can only be filled at the end, when every
  // offset is known, yet they must come before the data they point to.
  b.resize(header + sizeof(Mod_header) + sizeof(Mod_info) * places.size());
  for (std::size_t i = 0; i < places.size(); ++i)
    places[i].entry = header + sizeof(Mod_header) + sizeof(Mod_info) * i;

  // Module attribute blocks lie before the strings, inside the module
  // information that the bootstrapper keeps reserved.
  for (std::size_t i = 0; i < places.size(); ++i)
    {
      Module_spec const &m = input.modules[i];
      std::vector<std::pair<std::string, std::string>> attrs;
      if (m.nodes)
        attrs.emplace_back("nodes", *m.nodes);
      if (m.reloc)
        attrs.emplace_back("reloc", *m.reloc);
      // Without attributes the offset stays 0: the entry's own magic is not "ATTR".
      places[i].attrs = attrs.empty() ? places[i].entry : append_attr_block(b, attrs);
    }

  std::uint64_t cmdline = append_string(b, input.bootstrap_cmdline);
  // Every entry gets its own copy of this digest as its md5_compressed string, whatever the module
  // holds; the digest of the contents goes into md5.
  std::string const empty_digest = md5_hex(nullptr, 0);
  for (std::size_t i = 0; i < places.size(); ++i)
    {
      Module_spec const &m = input.modules[i];
      places[i].name = append_string(b, m.name);
      places[i].cmdline = append_string(b, m.cmdline);
      places[i].md5_compressed = append_string(b, empty_digest);
      places[i].md5 = append_string(b, md5_hex(m.contents.data(), m.contents.size()));
    }

  for (std::size_t i = 0; i < places.size(); ++i)
    {
      // If the strings end at 0x5a3, the first contents start at 0x1000; with 0x1801 bytes they
      // end at 0x2801 and the next start at 0x3000. Nothing is padded after the last module.
      pad_to(b, content_alignment);
      places[i].contents = b.size();
      b.insert(b.end(), input.modules[i].contents.begin(), input.modules[i].contents.end());
    }

  Mod_header h{};
  put_magic(h.magic, Mod_header::magic_text);
  h.module_count = static_cast<std::uint32_t>(places.size());
  // Counted from the header, as is first_entry_offset, not from the buffer or the image start.
  h.cmdline_offset = cmdline - header;
  h.first_entry_offset = sizeof(Mod_header);
  std::memcpy(b.data() + header, &h, sizeof h);

  for (std::size_t i = 0; i < places.size(); ++i)
    {
      Entry_places const &p = places[i];
      // Offsets count from the entry that holds them: a name at 0x380 for an entry at 0x200 is
      // stored as 0x180. An entry therefore cannot be moved on its own without recomputing its
      // offsets.
      auto from_entry = [&](std::uint64_t at) { return std::int64_t(at - p.entry); };
      Mod_info e{};
      put_magic(e.magic, Mod_info::magic_text);
      e.flags = input.modules[i].kind;
      e.start_offset = from_entry(p.contents);
      // check_module has limited the size, so the cast loses nothing. Contents are stored as
      // given, hence both sizes are the same.
      e.size = static_cast<std::uint32_t>(input.modules[i].contents.size());
      e.size_uncompressed = e.size;
      e.name_offset = from_entry(p.name);
      e.cmdline_offset = from_entry(p.cmdline);
      e.md5sum_compr_offset = from_entry(p.md5_compressed);
      e.md5sum_offset = from_entry(p.md5);
      e.attr_offset = from_entry(p.attrs);
      std::memcpy(b.data() + p.entry, &e, sizeof e);
    }

  // Adding area_offset turns buffer places into places from the image start, the form pack_image
  // puts into the info record.
  return Module_area{std::move(b), area_offset + attr_block, area_offset + header};
}
