// The image builder: attribute encoding, the module area's layout and the
// extension of a bare PE image, read back through the builder's reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include "hostlib/bare_image.h"
#include "formats/le.h"
#include "formats/module_image.h"
#include "hostlib/image_reader.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string const &s) { return Bytes(s.begin(), s.end()); }

// Reads from the offset up to the first NUL. No length bounds the read, so the bytes must hold a
// NUL somewhere after it. The offset counts from the start of the vector, not from the image base.
std::string string_at(Bytes const &b, std::uint64_t at)
{
  return reinterpret_cast<const char *>(b.data() + at);
}

template <typename T> T load(Bytes const &b, std::uint64_t at)
{
  return Le::load<T>(b.data() + at);
}

// Collects the entries of the block at p (just past "ATTR").
Attributes decode(const unsigned char *p)
{
  // Attr::read fills the entry and moves p on to the next one, until it meets a byte with bit 7
  // clear. No end is passed, so the caller's block must be closed. Repeated keys are kept, in the
  // order they were written.
  Attributes out;
  Attr::Entry e;
  while (Attr::read(p, &e, &p))
    out.emplace_back(std::string(reinterpret_cast<const char *>(e.key), e.key_len),
                     std::string(reinterpret_cast<const char *>(e.value), e.value_len));
  return out;
}

// The input shared by the layout, packing and read-back tests, which rely on its exact numbers:
// contents of 3, 5000 and 1 bytes, so the middle module spans two pages, and attributes on the
// middle module alone.
Pack_input three_modules()
{
  Pack_input in;
  in.bootstrap_cmdline = "-modaddr 0x2000000 -wait";
  Module_spec kernel;
  kernel.kind = Mod_info::Kernel;
  kernel.name = "ombrel";
  kernel.cmdline = "ombrel -nokdx";
  kernel.contents = bytes_of("abc");
  Module_spec task;
  task.kind = Mod_info::Root_task;
  task.name = "roottask";
  task.cmdline = "roottask rom/config";
  task.contents = Bytes(5000, 0x5a);
  task.nodes = "0-3:7";
  task.reloc = "1";
  Module_spec config;
  // The kind is left at its default here; the tests compare what was written with whatever value
  // the spec holds.
  config.name = "rom/config";
  config.cmdline = "rom/config";
  config.contents = bytes_of("x");
  in.modules = {kernel, task, config};
  in.image_attributes = {{"zqi:info-url", "https://example.invalid/"}};
  return in;
}

// Sets (or with nullptr removes) an environment variable for one scope.
struct Scoped_env
{
  // The name is kept as a pointer, so it must outlive the object; the tests pass literals. The old
  // value is copied before the change because setenv may invalidate what getenv returned.
  Scoped_env(const char *name, const char *value) : _name(name)
  {
    if (const char *old = std::getenv(name))
      _old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Runs on an early return from a failed ASSERT too, so one test's date setting does not leak
  // into the next. An empty saved value means that the variable is unset again.
  ~Scoped_env()
  {
    if (_old.empty())
      ::unsetenv(_name);
    else
      ::setenv(_name, _old.c_str(), 1);
  }
  const char *_name;
  std::string _old;
};

}

TEST(ZqimageAttr, EncodesWithTheSmallestLengthFieldsAndReadsBack)
{
  struct Case
  {
    std::size_t key_len, value_len;
    // The expected length codes: 0 for a one-byte length, 1 for two bytes, 2 for the next larger
    // size. The cases sit on both sides of the limits, as 255 still fits one byte and 256 does
    // not.
    unsigned k, v;
  };
  for (Case c :
       {Case{5, 0, 0, 0}, Case{255, 256, 0, 1}, Case{1, 65535, 0, 1}, Case{300, 65536, 1, 2}})
    {
      // The value ends in a different letter from the rest, so a value cut short or shifted does
      // not compare equal. The first case has an empty value, on which back() may not be called.
      std::string key(c.key_len, 'k');
      std::string value(c.value_len, 'v');
      if (!value.empty())
        value.back() = 'z';
      // With a null target encode only returns the size, so the block can be allocated before the
      // second call writes it. The spare byte starts as 0xee, whose bit 7 is set: it would not
      // close the block until it is overwritten with 0.
      std::size_t n = Attr::encode(nullptr, key.data(), key.size(), value.data(), value.size());
      Bytes block(n + 1, 0xee);
      ASSERT_EQ(Attr::encode(block.data(), key.data(), key.size(), value.data(), value.size()), n);
      block[n] = 0; // closing byte
      SCOPED_TRACE(c.key_len);
      // For lengths 255 and 256 the head byte is 0x80 | 1 << 2 | 0 = 0x84. The head then takes 1 +
      // 1 + 2 = 4 bytes and the whole entry 4 + 255 + 256 = 515.
      EXPECT_EQ(block[0], 0x80 | (c.v << 2) | c.k);
      EXPECT_EQ(n, Attr::head_size(block[0]) + c.key_len + c.value_len);
      EXPECT_EQ(decode(block.data()), (Attributes{{key, value}}));
    }
}

TEST(ZqimageAttr, ReadsEightByteLengthFieldsAndFindsTheFirstMatchingKey)
{
  // Hand-made entry with 8-byte key and value lengths (k = v = 3).
  Bytes block
    = {0x8f, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'n', 'o', 'd', 'e', 's', '1', '2'};
  std::string key = "nodes", second = "3";
  // A second entry with the same key is appended: measured, given room, then written. The write
  // position is computed after the resize, which may have moved the bytes. It is 3 + 5 + 1 = 9
  // bytes long, after the 24 of the hand-made one.
  std::size_t n = Attr::encode(nullptr, key.data(), key.size(), second.data(), 1);
  block.resize(block.size() + n);
  Attr::encode(block.data() + block.size() - n, key.data(), key.size(), second.data(), 1);
  block.push_back(0x7f); // any byte with bit 7 clear closes the block

  EXPECT_EQ(decode(block.data()), (Attributes{{"nodes", "12"}, {"nodes", "3"}}));
  Attr::Entry e;
  // Taken after the last push_back, since growing the vector would leave an earlier pointer
  // dangling.
  const unsigned char *end = block.data() + block.size();
  ASSERT_TRUE(Attr::find(block.data(), end, "nodes", &e));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.value), e.value_len), "12");
  EXPECT_FALSE(Attr::find(block.data(), end, "node", &e)); // keys compare by length too
  // A search that starts at the closing byte sees an empty block, and a null range counts as one
  // without attributes. Both are plain misses, not errors.
  EXPECT_FALSE(Attr::find(block.data() + block.size() - 1, end, "nodes", &e));
  EXPECT_FALSE(Attr::find(nullptr, nullptr, "nodes", &e));
}

// The block may not reach past the end it is given: an entry whose head,
// lengths, key or value would cross it ends the block, unread.
TEST(ZqimageAttr, FindReadsNothingPastTheEnd)
{
  Bytes block(64);
  // The first entry takes 3 + 5 + 1 = 9 bytes and the second 3 + 5 + 3 = 11, so n is 20. Cuts from
  // 0 to 8 fall inside the first entry, and those from 9 to 19 leave it whole but not the one
  // searched for.
  std::size_t n = Attr::encode(block.data(), "reloc", 5, "1", 1);
  n += Attr::encode(block.data() + n, "nodes", 5, "0-3", 3);
  block[n] = 0;
  Attr::Entry e;
  for (std::size_t cut = 0; cut < n; ++cut)
    EXPECT_FALSE(Attr::find(block.data(), block.data() + cut, "nodes", &e)) << cut;
  // An entry that ends exactly at the limit still counts. The closing byte lies outside the range
  // here, so the limit ends the block just as well.
  EXPECT_TRUE(Attr::find(block.data(), block.data() + n, "nodes", &e));

  // A length field that points far past the end.
  Bytes huge
    = {0x8c, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'n', 'o', 'd', 'e', 's', 0};
  // The value length is 2^64 - 1. Added to the 10 bytes of head and the 5 of key it would wrap
  // round to 14, which is within the 16 bytes given, so a bounds check on the plain 64-bit sum
  // would let the entry through.
  EXPECT_FALSE(Attr::find(huge.data(), huge.data() + huge.size(), "nodes", &e));
}

TEST(ZqimageLayout, PlacesAttributesHeaderEntriesStringsAndAlignedContents)
{
  // The number is in seconds since 1970 and gives the creation date expected below.
  Scoped_env epoch("SOURCE_DATE_EPOCH", "1700000000");
  Pack_input in = three_modules();
  // The address the area is to have in the image. The returned bytes hold the area alone, so an
  // address becomes an index into them by subtracting this base.
  std::uint64_t base = 0x7000;
  Module_area area = build_module_area(in, base);
  Bytes const &b = area.bytes;

  // Image attributes first: the builder's own, then the caller's.
  ASSERT_EQ(area.attr_offset, base);
  ASSERT_EQ(std::memcmp(b.data(), "ATTR", 4), 0);
  // A fixed date leaves out the host and the user: the same bytes anywhere.
  Attributes image_attrs = decode(b.data() + 4);
  ASSERT_EQ(image_attrs.size(), 4u);
  EXPECT_EQ(image_attrs[0],
            (std::pair<std::string, std::string>{"zqi:creation-date", "2023-11-14T22:13:20Z"}));
  EXPECT_EQ(image_attrs[1], (std::pair<std::string, std::string>{"zqi:creation-name", "zqimage"}));
  EXPECT_EQ(image_attrs[2], (std::pair<std::string, std::string>{"zqi:uefi", "1"}));
  EXPECT_EQ(image_attrs[3], in.image_attributes[0]);

  std::uint64_t h = area.header_offset - base;
  ASSERT_EQ(area.header_offset % 8, 0u);
  Mod_header hdr;
  std::memcpy(&hdr, b.data() + h, sizeof hdr);
  EXPECT_EQ(std::string(hdr.magic, 32), "<< Pleq-bootstrap-modinfo-hdr >>");
  EXPECT_EQ(hdr.module_count, 3u);
  EXPECT_EQ(hdr.reserved, 0u);
  EXPECT_EQ(hdr.first_entry_offset, sizeof(Mod_header));
  // The header's offsets count from the header itself, while those in an entry count from that
  // entry. Mixing the two gives a wrong place for all but accidental values.
  EXPECT_EQ(string_at(b, h + hdr.cmdline_offset), in.bootstrap_cmdline);

  // Starting values for a running maximum and minimum: the end of the last string of the entries
  // and the start of the earliest contents.
  std::uint64_t strings_end = 0, first_contents = ~0ull;
  for (unsigned i = 0; i < 3; ++i)
    {
      SCOPED_TRACE(i);
      Module_spec const &spec = in.modules[i];
      // The entry size is written out as 96 instead of taken from the struct, so a change to the
      // struct's size shows up here as a broken format.
      std::uint64_t at = h + hdr.first_entry_offset + 96 * i;
      Mod_info e;
      std::memcpy(&e, b.data() + at, sizeof e);
      EXPECT_EQ(std::string(e.magic, 32), "<< Pleq-bootstrap-modinfo-mod >>");
      EXPECT_EQ(e.flags, spec.kind);
      EXPECT_EQ(e.size, spec.contents.size());
      EXPECT_EQ(e.size_uncompressed, e.size);
      std::uint64_t contents = at + e.start_offset;
      // The alignment holds for the address in the image, not for the index into the area, hence
      // the base is added first.
      EXPECT_EQ((base + contents) % 4096, 0u);
      EXPECT_EQ(Bytes(b.begin() + contents, b.begin() + contents + e.size), spec.contents);
      EXPECT_EQ(string_at(b, at + e.name_offset), spec.name);
      EXPECT_EQ(string_at(b, at + e.cmdline_offset), spec.cmdline);
      // This is the MD5 of no bytes at all, which is what the builder records for a module it
      // stores uncompressed.
      EXPECT_EQ(string_at(b, at + e.md5sum_compr_offset), "d41d8cd98f00b204e9800998ecf8427e");
      for (std::int64_t s :
           {e.name_offset, e.cmdline_offset, e.md5sum_compr_offset, e.md5sum_offset})
        strings_end = std::max(strings_end, at + s + string_at(b, at + s).size() + 1);
      // The contents need not be assumed to follow entry order: the minimum is taken over the
      // three modules.
      first_contents = std::min(first_contents, contents);
      // The nodes and reloc settings share one block, in that order. A module without either gets
      // offset 0, which leads back to the entry's own magic and so to no "ATTR".
      if (spec.nodes)
        {
          ASSERT_EQ(std::memcmp(b.data() + at + e.attr_offset, "ATTR", 4), 0);
          EXPECT_EQ(decode(b.data() + at + e.attr_offset + 4),
                    (Attributes{{"nodes", "0-3:7"}, {"reloc", "1"}}));
        }
      else
        EXPECT_EQ(e.attr_offset, 0);
    }
  // The digest's offset is fetched from the literal position 0x50 in the entry, not through the
  // struct, which pins the field's place in the format. The expected text is the MD5 of "abc", the
  // kernel's contents.
  std::uint64_t e0 = h + hdr.first_entry_offset;
  EXPECT_EQ(string_at(b, e0 + load<std::int64_t>(b, e0 + 0x50)),
            "900150983cd24fb0d6963f7d28e17f72");
  // Names, command lines and digests must end before the first page of contents, so no contents
  // page holds any of them.
  EXPECT_LE(strings_end, first_contents);
  // 3, 5000 and 1 bytes, each on a page boundary.
  EXPECT_EQ(b.size(), first_contents + 0x3000 + 1);
}

TEST(ZqimageLayout, WithoutAFixedDateTheHostAndTheUserAreRecorded)
{
  // The host and the user come in after the date and push the name from index 1 to 3, which makes
  // six attributes instead of four. Their values depend on the machine, so they are only required
  // not to be empty.
  Scoped_env epoch("SOURCE_DATE_EPOCH", nullptr);
  Module_area area = build_module_area(three_modules(), 0x7000);
  Attributes image_attrs = decode(area.bytes.data() + 4);
  ASSERT_EQ(image_attrs.size(), 6u);
  EXPECT_EQ(image_attrs[0].first, "zqi:creation-date");
  EXPECT_EQ(image_attrs[1].first, "zqi:creation-host");
  EXPECT_FALSE(image_attrs[1].second.empty());
  EXPECT_EQ(image_attrs[2].first, "zqi:creation-user");
  EXPECT_FALSE(image_attrs[2].second.empty());
  EXPECT_EQ(image_attrs[3].first, "zqi:creation-name");
}

TEST(ZqimageLayout, RefusesBadInputNamingTheCause)
{
  struct Case
  {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing. Each is applied to a
    // fresh input, so an error from one case cannot carry over to the next.
    void (*spoil)(Pack_input &);
    const char *message;
  };
  Case cases[] = {
    {"empty", [](Pack_input &in) { in.modules[2].contents.clear(); },
     "'rom/config': contents are empty"},
    {"kind", [](Pack_input &in) { in.modules[0].kind = 4; }, "unknown kind 4"},
    {"nul", [](Pack_input &in) { in.modules[1].cmdline += '\0'; }, "command line contains a NUL"},
    {"cmdline", [](Pack_input &in) { in.bootstrap_cmdline += '\0'; }, "bootstrapper command line"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Pack_input in = three_modules();
      c.spoil(in);
      try
        {
          // The base lies on a page boundary, so the spoiled field is left as the cause of the
          // refusal, and the message must name it.
          build_module_area(in, 0x4000);
          ADD_FAILURE() << "no error";
        }
      catch (Host_error const &e)
        {
          EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
  // A base off the page boundary is refused, since contents placed at page steps from it could not
  // be aligned. A date that is not a number is refused too, instead of falling back to the current
  // time.
  EXPECT_THROW(build_module_area(three_modules(), 0x4100), Host_error);
  Scoped_env epoch("SOURCE_DATE_EPOCH", "yesterday");
  EXPECT_THROW(build_module_area(three_modules(), 0x4000), Host_error);
}

TEST(ZqimagePe, ExtendsTheLastSectionOverTheAreaAndFillsTheRecord)
{
  Bare_image_layout layout;
  Bytes bare = make_bare_image(layout);
  Pe_image before = read_pe(bare);
  Pe_section data = before.last_section();
  std::size_t record = find_info_record(before);

  Bytes packed = pack_image(bare, three_modules());
  Pe_image after = read_pe(packed);
  Pe_section grown = after.last_section();
  // The section's end in memory, taken from its virtual size. The area starts at the next multiple
  // of 4096: an end of 0x5001 would give 0x6000, and an end already on a boundary stays as it is.
  std::uint64_t bootstrap_end = data.virtual_address + data.virtual_size;
  std::uint64_t area = (bootstrap_end + 4095) / 4096 * 4096;

  // The bare part is untouched but for the header fields and the record.
  EXPECT_EQ(Bytes(packed.begin() + 0x1000, packed.begin() + record),
            Bytes(bare.begin() + 0x1000, bare.begin() + record));
  EXPECT_EQ(grown.virtual_address, data.virtual_address);
  EXPECT_EQ(grown.raw_offset, data.raw_offset);
  EXPECT_EQ(packed.size(), std::uint64_t(grown.raw_offset) + grown.raw_size);
  // In the file the section is padded to the file alignment, while its virtual size below stays
  // exact. The loader must find file bytes for the whole area, so the raw size may not be the
  // smaller one.
  EXPECT_EQ(grown.raw_size % after.file_alignment, 0u);
  EXPECT_GE(grown.raw_size, grown.virtual_size);
  EXPECT_EQ(after.size_of_image % after.section_alignment, 0u);
  EXPECT_GE(after.size_of_image, grown.virtual_address + grown.virtual_size);

  // Built a second time at the same address to get the expected size and header offset. The bytes
  // themselves are not compared, as the creation dates of the two builds can differ.
  Module_area expected = build_module_area(three_modules(), area);
  EXPECT_EQ(grown.virtual_address + grown.virtual_size, area + expected.bytes.size());
  // An address serves as a file index here because the bare image's file offsets equal its
  // addresses.
  ASSERT_EQ(std::memcmp(packed.data() + area, "ATTR", 4), 0);

  auto field = [&](std::size_t off) { return load<std::uint64_t>(packed, record + off); };
  EXPECT_EQ(load<std::uint32_t>(packed, record + Image_info_record::version), 0u);
  EXPECT_EQ(load<std::uint32_t>(packed, record + Image_info_record::processing_marker), 2u);
  EXPECT_EQ(field(Image_info_record::format), 3u);
  EXPECT_EQ(field(Image_info_record::base_address), 0u);
  // The record holds the exact end, not the rounded one, so up to 4095 bytes of padding may lie
  // between it and the area. Both attribute fields give the area's start, where the image
  // attributes come first.
  EXPECT_EQ(field(Image_info_record::end_of_bootstrapper), bootstrap_end);
  EXPECT_EQ(field(Image_info_record::attribute_block), area);
  EXPECT_EQ(field(Image_info_record::optional_address), 0u);
  EXPECT_EQ(field(Image_info_record::header_offset), expected.header_offset);
  EXPECT_EQ(field(Image_info_record::attribute_offset), area);
}

TEST(ZqimagePe, PackedImageReadsBackAndVerifies)
{
  Pack_input in = three_modules();
  Bytes packed = pack_image(make_bare_image(), in);
  Packed_image image = read_packed_image(packed);
  EXPECT_EQ(image.bootstrap_cmdline, in.bootstrap_cmdline);
  // The caller's attributes follow the builder's own, whose number depends on the environment, so
  // the comparison is made from the back.
  EXPECT_EQ(image.image_attributes.back(), in.image_attributes.back());
  ASSERT_EQ(image.modules.size(), 3u);
  for (unsigned i = 0; i < 3; ++i)
    {
      EXPECT_EQ(image.modules[i].kind, in.modules[i].kind);
      EXPECT_EQ(image.modules[i].name, in.modules[i].name);
      EXPECT_EQ(image.modules[i].cmdline, in.modules[i].cmdline);
      EXPECT_EQ(image.modules[i].contents.copy(), in.modules[i].contents);
    }
  EXPECT_EQ(image.modules[1].attributes, (Attributes{{"nodes", "0-3:7"}, {"reloc", "1"}}));
  EXPECT_TRUE(image.modules[0].attributes.empty());
  EXPECT_TRUE(verify_digests(image).empty());

  // A changed contents byte is a digest mismatch of that module only.
  Bytes spoiled = packed;
  // Finds the task by its run of 5000 equal bytes. The last of them, at 4999, is then changed,
  // which also shows that the digest covers the contents to their end.
  std::size_t at = std::search(spoiled.begin(), spoiled.end(), in.modules[1].contents.begin(),
                               in.modules[1].contents.end())
                   - spoiled.begin();
  spoiled[at + 4999] ^= 1;
  std::vector<std::string> faults = verify_digests(read_packed_image(spoiled));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("module 1 'roottask'"), std::string::npos) << faults[0];
}

// The bootstrapper's bytes come first in the file: a module that holds the
// record's magic, such as another bootstrapper, does not hide the record.
TEST(ZqimagePe, AModuleHoldingTheRecordMagicDoesNotHideTheRecord)
{
  Bytes bare = make_bare_image();
  Pack_input in = three_modules();
  in.modules[2].contents = bare;
  Bytes packed = pack_image(bare, in);

  // Packing moves none of the bootstrapper's bytes, so the record keeps its file offset although
  // the magic now occurs again further on. Within a bare image a second occurrence is refused.
  EXPECT_EQ(find_info_record(read_pe(packed)), find_info_record(read_pe(bare)));
  Packed_image image = read_packed_image(packed);
  ASSERT_EQ(image.modules.size(), 3u);
  EXPECT_EQ(image.modules[2].contents.copy(), bare);
  EXPECT_TRUE(verify_digests(image).empty());
}

TEST(ZqimagePe, RefusesImagesThatAreNotBareBootstrappers)
{
  Bytes bare = make_bare_image();
  struct Case
  {
    const char *what;
    Bytes file;
    const char *message;
  };
  // Each variant is a copy of the sound image with a single fault, so the message can be tied to
  // that fault.
  Bytes no_mz = bare, arm32 = bare, pe32 = bare, no_record = bare, tail = bare, two = bare;
  no_mz[0] = 'X';
  // The PE signature is at 0x40, so the machine field lies at 0x44, the optional header's magic at
  // 0x58 and SizeOfImage, used further down, at 0x90. These hold for the layout that
  // make_bare_image writes by default.
  Le::store<std::uint16_t>(arm32.data() + 0x44, 0x1c0);
  Le::store<std::uint16_t>(pe32.data() + 0x58, 0x10b);
  std::size_t record = find_info_record(read_pe(bare));
  no_record[record] = 'x';
  tail.push_back(0);
  std::memcpy(two.data() + 0x1100, Image_info_record::magic_text,
              sizeof Image_info_record::magic_text);
  Bytes huge = bare; // once packed as 3.8 GB of mostly nothing
  Le::store<std::uint32_t>(huge.data() + 0x90, 0xf0000000);
  Case cases[] = {
    {"no MZ", no_mz, "no MZ header"},
    {"arm32", arm32, "not an AArch64 image: machine 0x1c0"},
    {"pe32", pe32, "not a PE32+ image"},
    {"no record", no_record, "no image info record"},
    {"record twice", two, "magic occurs more than once"},
    {"trailing bytes", tail, "does not end the file"},
    {"SizeOfImage", huge, "SizeOfImage 0xf0000000 lies beyond the end of the sections (0x6000)"},
    {"packed", pack_image(bare, three_modules()), "packed already"},
    {"cut", Bytes(bare.begin(), bare.begin() + 0x1800), "runs past the end of the file"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      try
        {
          pack_image(c.file, three_modules());
          ADD_FAILURE() << "no error";
        }
      catch (Host_error const &e)
        {
          EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
}

// Damaged bare images (test/fixtures/bare-images) that were once packed into
// outputs of gigabytes: alignments outside the PE limits, a section past
// SizeOfImage. The reader refuses them, so neither pack nor verify reads
// them as images.
TEST(ZqimagePe, RefusesAlignmentsAndSectionsOutsideThePeLimits)
{
  struct Case
  {
    // The first value is a multiple of 0x200 but no power of two, so a test for divisibility alone
    // would pass it. In the last case the section starts at 0x2000, and 0x2000 + 0x62200004 gives
    // the end named in the message.
    const char *fixture;
    const char *message;
  };
  const Case cases[] = {
    {"file-alignment-0x53000200.efi",
     "FileAlignment 0x53000200 is not a power of two from 0x200 to 0x10000"},
    {"file-alignment-0xffffffff.efi",
     "FileAlignment 0xffffffff is not a power of two from 0x200 to 0x10000"},
    {"section-alignment-0xffffffff.efi",
     "SectionAlignment 0xffffffff is not a power of two from the FileAlignment (0x200) to "
     "0x10000"},
    {"virtual-size-0x62200004.efi", "section .data ends at 0x62202004, past SizeOfImage 0x2200"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.fixture);
      std::string path = std::string(ZQ_SOURCE_DIR "/test/fixtures/bare-images/") + c.fixture;
      // Mapped outside the try block, so a fixture that cannot be opened is not mistaken for a
      // refusal by the reader. The mapping must live as long as the view of its bytes is in use.
      Mapped_file bare(path, "bootstrapper");
      try
        {
          read_pe(bare.bytes());
          ADD_FAILURE() << "read";
        }
      catch (Host_error const &e)
        {
          EXPECT_EQ(e.message, c.message);
        }
    }
}

// A section's name comes from the file: messages show its bytes escaped.
TEST(ZqimagePe, ShowsASectionNameOfAnyBytesEscaped)
{
  Bytes bare = make_bare_image();
  Pe_section data = read_pe(bare).sections[1];
  // Five bytes and the NUL that ends the name, within the header's 8-byte name field. The virtual
  // size follows at offset 8, and the value stored there takes the section past SizeOfImage, which
  // provokes a message that shows the name.
  std::memcpy(bare.data() + data.header_at, "\x1b[2J\n", 6);
  Le::store<std::uint32_t>(bare.data() + data.header_at + 8, 0x10000000);
  try
    {
      read_pe(bare);
      ADD_FAILURE() << "read";
    }
  catch (Host_error const &e)
    {
      // Searching backwards from position 0 can match at the start only, so this tests for a
      // prefix.
      EXPECT_EQ(e.message.rfind("section \\x1b[2J\\x0a ends at", 0), 0u) << e.message;
    }
}

// Sound headers whose packed image would not fit the 32-bit sizes: nothing
// is written, and the message says which limit was met.
TEST(ZqimagePe, RefusesAPackedImageLargerThanThePeSizesHold)
{
  Bytes bare = make_bare_image();
  Pe_image pe = read_pe(bare);
  Pe_section data = pe.sections[1];
  // The section is made to end at 0xffffc000 and SizeOfImage is set to the same value, so the
  // reader finds the headers consistent. That leaves 0x4000 bytes below 4 GiB, one fewer than the
  // module area needs.
  Le::store<std::uint32_t>(bare.data() + data.header_at + 8, 0xffffc000 - data.virtual_address);
  Le::store<std::uint32_t>(bare.data() + pe.size_of_image_at, 0xffffc000);

  // Fails the test on any call: the limit has to be checked before the output is even given its
  // size.
  struct Unwritten : Image_sink
  {
    void set_size(std::uint64_t) override { ADD_FAILURE() << "set_size"; }
    void write_at(std::uint64_t, Bytes_view) override { ADD_FAILURE() << "write_at"; }
  } out;
  try
    {
      pack_image(bare, three_modules(), out);
      ADD_FAILURE() << "packed";
    }
  catch (Host_error const &e)
    {
      // 0xffffc000 + 0x4001 is 0x100000001, which rounds up to 0x100001000 at the next 4 KiB
      // boundary. The area is 0x1000 bytes before the contents, then 0x3000 and one byte for the
      // three modules.
      EXPECT_NE(
        e.message.find(
          "the packed image would take 0x100001000 bytes (a module area of 0x4001 bytes for 3 "
          "modules, each on a 4 KiB boundary, after 0xffffc000 of the "
          "bootstrapper)"),
        std::string::npos)
        << e.message;
      EXPECT_NE(e.message.find("a PE image's 32-bit sizes hold at most 4 GiB - 1"),
                std::string::npos)
        << e.message;
    }
}
