// Lays out the module area: image attributes, header, entries, module
// attributes, strings, contents. Offsets are worked out while the
// information grows; the header and the entries are filled in last, the
// digests once the contents have been written.
#include "hostlib/packer.h"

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

constexpr std::uint64_t content_alignment = 4096;
constexpr std::size_t digest_digits = 32;

// Works by division, so the alignment need not be a power of two but must not be zero. With 4096,
// 4096 stays as it is and 4097 becomes 8192.
std::uint64_t align_up(std::uint64_t v, std::uint64_t alignment)
{
  return (v + alignment - 1) / alignment * alignment;
}

void pad_to(Bytes &b, std::uint64_t alignment) { b.resize(align_up(b.size(), alignment), 0); }

// Returns the string's offset in the buffer, not a pointer, because later growth may move the
// bytes. The closing NUL is what ends the string for a reader.
std::uint64_t append_string(Bytes &b, std::string const &s)
{
  std::uint64_t at = b.size();
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return at;
}

// Appends the magic, the encoded pairs and the closing byte, and returns the offset of the magic.
// An empty list still gives a valid block.
std::uint64_t append_attr_block(Bytes &b,
                                std::vector<std::pair<std::string, std::string>> const &attrs)
{
  std::uint64_t at = b.size();
  b.insert(b.end(), Attr::magic, Attr::magic + sizeof Attr::magic);
  for (auto const &[key, value] : attrs)
    {
      // The first call, without a destination, gives the encoded length; the buffer grows by that
      // much and the second call fills the gap.
      std::size_t n = Attr::encode(nullptr, key.data(), key.size(), value.data(), value.size());
      std::size_t pos = b.size();
      b.resize(pos + n);
      Attr::encode(b.data() + pos, key.data(), key.size(), value.data(), value.size());
    }
  b.push_back(0); // closing byte: bit 7 clear
  return at;
}

std::string creation_date()
{
  std::time_t t = std::time(nullptr);
  if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"))
    {
      char *end;
      // strtoull reports overflow through errno alone and does not clear it on success, so a value
      // left by an earlier call would look like a failure.
      errno = 0;
      unsigned long long v = std::strtoull(epoch, &end, 10);
      // An empty value, trailing characters and overflow are refused. The minus sign needs its own
      // test because strtoull accepts it and wraps: "-1" would become the largest 64-bit number.
      if (!*epoch || *end || errno || epoch[0] == '-')
        throw Host_error{std::string("SOURCE_DATE_EPOCH is not a number of seconds: '") + epoch
                         + "'"};
      t = static_cast<std::time_t>(v);
    }
  std::tm utc;
  char text[32];
  if (!gmtime_r(&t, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc))
    throw Host_error{"SOURCE_DATE_EPOCH or the clock gives a creation date out of range"};
  return text;
}

std::string creation_host()
{
  char host[256] = {};
  // One byte is held back from the call, so the zeroed buffer stays terminated even when a long
  // name is cut off.
  if (gethostname(host, sizeof host - 1) != 0)
    return "unknown";
  return host;
}

std::string creation_user()
{
  // A user id without a passwd entry, as is common in containers, falls through to the environment
  // and then to a fixed word.
  if (passwd const *pw = getpwuid(geteuid()))
    return pw->pw_name;
  if (const char *user = std::getenv("USER"))
    return user;
  return "unknown";
}

// Strings are stored NUL-terminated and read up to the first NUL, so an embedded one would
// silently cut off the rest.
void check_string(std::string const &s, const char *what, std::size_t index)
{
  if (s.find('\0') != std::string::npos)
    throw Host_error{"module " + std::to_string(index) + ": " + what + " contains a NUL byte"};
}

void check_module(Module_spec const &m, std::size_t index)
{
  std::string which = "module " + std::to_string(index) + " '" + brief(m.name) + "'";
  if (m.kind > Mod_info::Root_task)
    throw Host_error{which + ": unknown kind " + std::to_string(m.kind)};
  if (m.size() == 0)
    throw Host_error{which + ": contents are empty; modules must not have zero size"};
  // The size is narrowed to 32 bits when the entry is filled in; exactly 4 GiB would be stored as
  // 0.
  if (m.size() > 0xffffffffu)
    throw Host_error{which
                     + ": contents larger than 4 GiB - 1, which the entry's size field "
                       "cannot hold"};
  check_string(m.name, "name", index);
  check_string(m.cmdline, "command line", index);
}

// The magic's 32 characters without a NUL. Only people and tools read them:
// the bootstrapper never compares them.
void put_magic(char (&field)[32], const char *text) { std::memcpy(field, text, sizeof field); }

struct Entry_places
{
  // All of these count from the start of the area. They become relative to the entry only when the
  // entry is written.
  std::uint64_t entry, attrs, name, cmdline, md5_compressed, md5, contents;
};

}

void Module_spec::read_pieces(std::function<void(Bytes_view)> const &take) const
{
  if (file)
    file->read_pieces(take);
  else
    for_each_piece(contents, nullptr, take);
}

Md5::Md5() : _ctx(EVP_MD_CTX_new())
{
  if (!_ctx || !EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr))
    {
      // The destructor does not run when a constructor throws, so the context is freed here;
      // freeing a null one does nothing.
      EVP_MD_CTX_free(_ctx);
      throw Host_error{"MD5 digest failed"};
    }
}

Md5::~Md5() { EVP_MD_CTX_free(_ctx); }

void Md5::add(Bytes_view bytes)
{
  if (!EVP_DigestUpdate(_ctx, bytes.data(), bytes.size()))
    throw Host_error{"MD5 digest failed"};
}

// Finalizes the context, so call it once, after the last add().
std::string Md5::hex()
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(_ctx, digest, &len))
    throw Host_error{"MD5 digest failed"};
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i)
    {
      s += hex[digest[i] >> 4];
      s += hex[digest[i] & 15];
    }
  return s;
}

std::string md5_hex(Bytes_view part, Byte_source const *source)
{
  Md5 md5;
  for_each_piece(part, source, [&](Bytes_view piece) { md5.add(piece); });
  return md5.hex();
}

std::vector<std::pair<std::string, std::string>> builder_attributes()
{
  std::vector<std::pair<std::string, std::string>> attrs{{"zqi:creation-date", creation_date()}};
  // A build that fixes its date asks for the same bytes wherever it runs:
  // who packed the image and where stay out of it.
  if (!std::getenv("SOURCE_DATE_EPOCH"))
    {
      attrs.emplace_back("zqi:creation-host", creation_host());
      attrs.emplace_back("zqi:creation-user", creation_user());
    }
  attrs.emplace_back("zqi:creation-name", "zqimage");
  attrs.emplace_back("zqi:uefi", "1");
  return attrs;
}

// Places everything without reading any contents. The order matters: the buffer grows from
// attributes to strings, which fixes the offsets, then the contents are placed behind it, and only
// then can the header and entries be filled in.
Module_area_layout lay_out_module_area(Pack_input const &input, std::uint64_t area_offset)
{
  if (area_offset % content_alignment)
    throw Host_error{"module area offset is not a multiple of 4096"};
  if (input.bootstrap_cmdline.find('\0') != std::string::npos)
    throw Host_error{"bootstrapper command line contains a NUL byte"};
  for (std::size_t i = 0; i < input.modules.size(); ++i)
    check_module(input.modules[i], i);
  if (input.modules.size() > 0xffffffffu)
    throw Host_error{"too many modules"};

  auto image_attrs = builder_attributes();
  image_attrs.insert(image_attrs.end(), input.image_attributes.begin(),
                     input.image_attributes.end());

  Bytes b;
  std::uint64_t attr_block = append_attr_block(b, image_attrs);

  // The reader refuses a header that is not 8-byte aligned in the image. Padding within the area
  // is enough, since the area itself starts at a multiple of 4096.
  pad_to(b, 8);
  std::uint64_t header = b.size();
  std::vector<Entry_places> places(input.modules.size());
  // Reserves zeroed room for the header and all entries now, so that what is appended next lands
  // behind them.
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
  // Modules are stored uncompressed, and verify_digests expects the compressed digest of such a
  // module to be that of empty input.
  std::string const empty_digest = md5_hex({});
  // Holds the place of a digest not yet known. append_string adds the NUL behind it, which stays
  // when the 32 digits are copied in.
  std::string const digest_room(digest_digits, '\0');
  for (std::size_t i = 0; i < places.size(); ++i)
    {
      Module_spec const &m = input.modules[i];
      places[i].name = append_string(b, m.name);
      places[i].cmdline = append_string(b, m.cmdline);
      places[i].md5_compressed = append_string(b, empty_digest);
      places[i].md5 = append_string(b, digest_room);
    }

  // From here on only the running end moves; the contents are not put into the buffer. With 5000
  // bytes of information and a first module of 100 bytes, that module goes to 8192, the end
  // becomes 8292 and the next module starts at 12288.
  std::uint64_t end = b.size();
  for (std::size_t i = 0; i < places.size(); ++i)
    {
      places[i].contents = align_up(end, content_alignment);
      end = places[i].contents + input.modules[i].size();
    }

  Mod_header h{};
  put_magic(h.magic, Mod_header::magic_text);
  h.module_count = static_cast<std::uint32_t>(places.size());
  h.cmdline_offset = cmdline - header;
  h.first_entry_offset = sizeof(Mod_header);
  std::memcpy(b.data() + header, &h, sizeof h);

  Module_area_layout layout;
  for (std::size_t i = 0; i < places.size(); ++i)
    {
      Entry_places const &p = places[i];
      // Entry offsets count from the entry's own first byte, so a module without attributes, whose
      // place is the entry itself, gets 0.
      auto from_entry = [&](std::uint64_t at) { return std::int64_t(at - p.entry); };
      Mod_info e{};
      put_magic(e.magic, Mod_info::magic_text);
      e.flags = input.modules[i].kind;
      e.start_offset = from_entry(p.contents);
      e.size = static_cast<std::uint32_t>(input.modules[i].size());
      e.size_uncompressed = e.size;
      e.name_offset = from_entry(p.name);
      e.cmdline_offset = from_entry(p.cmdline);
      e.md5sum_compr_offset = from_entry(p.md5_compressed);
      e.md5sum_offset = from_entry(p.md5);
      e.attr_offset = from_entry(p.attrs);
      std::memcpy(b.data() + p.entry, &e, sizeof e);
      layout.contents_at.push_back(p.contents);
      layout.digest_at.push_back(p.md5);
    }

  layout.info = std::move(b);
  // Ends at the last content byte without padding, or at the end of the information when there are
  // no modules.
  layout.size = end;
  layout.attr_offset = area_offset + attr_block;
  layout.header_offset = area_offset + header;
  return layout;
}

// The offsets in the layout count from the area start, so `at` may differ from the offset it was
// laid out for. The layout is changed: its digests are filled in.
void write_module_area(Module_area_layout &layout, Pack_input const &input, Image_sink &out,
                       std::uint64_t at)
{
  for (std::size_t i = 0; i < input.modules.size(); ++i)
    {
      Module_spec const &m = input.modules[i];
      Md5 md5;
      std::uint64_t to = at + layout.contents_at[i];
      m.read_pieces([&](Bytes_view piece) {
        md5.add(piece);
        out.write_at(to, piece);
        to += piece.size();
      });
      std::string digest = md5.hex();
      std::memcpy(layout.info.data() + layout.digest_at[i], digest.data(), digest_digits);
    }
  // Written last because the digests are known only after all contents have been read. Gaps left
  // by alignment are not written here.
  out.write_at(at, layout.info);
}

Module_area build_module_area(Pack_input const &input, std::uint64_t area_offset)
{
  Module_area_layout layout = lay_out_module_area(input, area_offset);
  Bytes_sink sink;
  sink.set_size(layout.size);
  // The sink holds the area alone, hence position 0, while the returned offsets still count from
  // the image start.
  write_module_area(layout, input, sink, 0);
  return Module_area{std::move(sink.bytes), layout.attr_offset, layout.header_offset};
}
