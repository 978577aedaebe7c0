// The module provider over a packed image: the image info record as the
// image builder fills it, the module information found through it, queries,
// the nodes rule and the regions the provider reserves.
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include "hostlib/bare_image.h"
#include "hostlib/image_reader.h"
#include "modules/boot_modules.h"
#include "formats/le.h"
#include "modules/image.h"
#include "test/support/module_rig.h"
#include "hostlib/pe_image.h"
#include "memory/region.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t load_address = 0x3ab25000;

Bytes bytes_of(std::string const &s) { return Bytes(s.begin(), s.end()); }

std::uint64_t record_field(Image_info_record const *r, std::size_t offset)
{
  return Le::load<std::uint64_t>(r->bytes + offset);
}

void set_record_field(Image_info_record *r, std::size_t offset, std::uint64_t v)
{
  Le::store(r->bytes + offset, v);
}

// A packed image with the bootstrapper's usual three modules and a config
// file for node 1 only.
Pack_input boot_modules()
{
  Pack_input in;
  in.bootstrap_cmdline = "-modaddr 0x2000000";
  in.modules = {module_spec(Mod_info::Kernel, "ombrel", bytes_of("kernel")),
                module_spec(Mod_info::Root_pager, "anchor", bytes_of("pager")),
                module_spec(Mod_info::Root_task, "roottask", Bytes(5000, 7)),
                module_spec(Mod_info::Ordinary, "rom/config-of-node-1", bytes_of("cfg"))};
  in.modules[3].nodes = "1";
  return in;
}

// The firmware's part: the packed PE file's sections placed at `phys` plus
// their addresses, the image seen at `virt`. Image::start() and the record
// then look as they do when the bootstrapper starts.
struct Loaded_image
{
  Loaded_image(Module_rig &rig, Bytes const &file, std::uint64_t phys, std::uint64_t virt)
  {
    Pe_image pe = read_pe(file);
    for (Pe_section const &s : pe.sections)
      rig.memory.write(phys + s.virtual_address, pe.file.data() + s.raw_offset,
                       std::min<std::uint64_t>(s.raw_size, s.mapped_size()));
    record_rva = *pe.rva(find_info_record(pe));
    record = rig.memory.at<Image_info_record>(phys + record_rva);
    Image::set(virt, virt + pe.size_of_image, record, virt + pe.size_of_image);
  }

  std::uint64_t record_rva;
  Image_info_record *record;
};

struct Boot_modules_test : ::testing::Test
{
  Module_rig rig;
  Bytes packed = pack_image(make_bare_image(), boot_modules());
  Packed_image expected = read_packed_image(packed); // where packing put things

  Loaded_image load(std::uint64_t phys = load_address)
  {
    return Loaded_image(rig, packed, phys, phys);
  }
};

// A board whose addresses are `shift` above the physical ones.
struct Shifted_platform : Test_platform
{
  static constexpr std::uint64_t shift = 0x40000000;
  std::uint64_t to_phys(std::uint64_t a) override { return a - shift; }
};

}

TEST_F(Boot_modules_test, RelocatesTheRecordToTheLoadAddressAndFindsTheHeader)
{
  for (std::uint64_t at : {load_address, std::uint64_t(0)})
    {
      SCOPED_TRACE(at);
      Loaded_image image = load(at);
      Image_info_record *r = image.record;
      init_modules_infos();

      EXPECT_EQ(record_field(r, Image_info_record::base_address), at);
      EXPECT_EQ(record_field(r, Image_info_record::end_of_bootstrapper),
                at + expected.end_of_bootstrapper);
      EXPECT_EQ(record_field(r, Image_info_record::attribute_block), at + expected.attr_offset);
      EXPECT_EQ(record_field(r, Image_info_record::optional_address), 0u);
      EXPECT_EQ(record_field(r, Image_info_record::header_offset), expected.header_offset);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mod_header), at + expected.header_offset);
      Mod_header const *h = Phys::ptr<Mod_header>(at + expected.header_offset);
      EXPECT_STREQ(Phys::ptr<const char>(at + expected.header_offset + h->cmdline_offset),
                   "-modaddr 0x2000000");
      EXPECT_EQ(rig.board.module_count(), 4u);
    }
}

// A damaged image may name anything: whatever its module information points
// at must lie in the module area, the end of what the firmware loaded, before
// the boot reads it.
TEST_F(Boot_modules_test, ModuleInformationOutsideTheModuleAreaStopsTheBoot)
{
  std::uint64_t const header = load_address + expected.header_offset;
  std::uint64_t const area_end = load_address + read_pe(packed).size_of_image;
  auto entry = [&](unsigned i) {
    return Phys::ptr<Mod_info>(header + Phys::ptr<Mod_header>(header)->first_entry_offset
                               + sizeof(Mod_info) * i);
  };
  auto from = [](std::uint64_t target, const void *field) {
    return static_cast<std::int64_t>(target - Phys::addr(field));
  };
  struct Case
  {
    const char *message;
    std::function<void()> damage;
  } cases[] = {
    {"name of module 1 outside the module area", [&] { entry(1)->name_offset = 0x10000000000; }},
    {"digest of module 3 outside the module area",
     [&] { entry(3)->md5sum_offset = from(load_address - 1, entry(3)); }},
    {"contents of module 2 outside the module area",
     [&] { entry(2)->start_offset = from(area_end - 0x100, entry(2)); }},
    {"command line outside the module area", // no NUL before the end
     [&] {
       Phys::ptr<Mod_header>(header)->cmdline_offset = area_end - 1 - header;
       *Phys::ptr<char>(area_end - 1) = 'x';
     }},
    {"module entry table outside the module area",
     [&] { Phys::ptr<Mod_header>(header)->module_count = 0x10000000; }},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.message);
      load();
      c.damage();
      rig.console.uart.clear();
      EXPECT_THROW(init_modules_infos(), Board_reset);
      EXPECT_NE(rig.console.out().find(std::string("Module information broken: ") + c.message),
                std::string::npos)
        << rig.console.out();
    }
}

TEST_F(Boot_modules_test, MovesANonZeroOptionalAddressAndConvertsTheHeaderToPhysical)
{
  Shifted_platform shifted;
  plat = &shifted;
  Loaded_image image(rig, packed, load_address, load_address + Shifted_platform::shift);
  set_record_field(image.record, Image_info_record::optional_address, 0x1230);
  init_modules_infos();
  plat = &rig.board;

  std::uint64_t virt = load_address + Shifted_platform::shift;
  EXPECT_EQ(record_field(image.record, Image_info_record::base_address), virt);
  EXPECT_EQ(record_field(image.record, Image_info_record::optional_address), virt + 0x1230);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mod_header), load_address + expected.header_offset);
  EXPECT_STREQ(rig.board.module_at(2).name, "roottask");
}

TEST_F(Boot_modules_test, StopsOnAnImageThePackerDidNotProcess)
{
  struct Case
  {
    const char *what;
    std::uint64_t at;
    std::size_t field;
  };
  // A zero address field counts when it stays 0 after relocation, that is
  // for an image loaded at 0.
  Case cases[] = {{"marker", load_address, Image_info_record::processing_marker},
                  {"header offset", load_address, Image_info_record::header_offset},
                  {"end", 0, Image_info_record::end_of_bootstrapper},
                  {"attribute block", 0, Image_info_record::attribute_block}};
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      rig.console.uart.clear();
      Loaded_image image = load(c.at);
      if (c.field == Image_info_record::processing_marker)
        Le::store<std::uint32_t>(image.record->bytes + c.field, 0);
      else
        set_record_field(image.record, c.field, 0);
      EXPECT_THROW(init_modules_infos(), Board_reset);
      EXPECT_EQ(rig.console.out().rfind("bootstrap ELF file post-processing did not run\n", 0), 0u);
    }

  // The bare image as built: magic, every other field zero.
  rig.console.uart.clear();
  Loaded_image(rig, make_bare_image(), 0x100000, 0x100000);
  EXPECT_THROW(init_modules_infos(), Board_reset);
  EXPECT_NE(rig.console.out().find("post-processing did not run"), std::string::npos);
}

// An end of the bootstrapper equal to the record's base is no zero: loaded
// elsewhere, the image boots on (zqimage check warns about it).
TEST_F(Boot_modules_test, AnEndAtTheImagesStartIsNoUnprocessedImage)
{
  Loaded_image image = load(load_address);
  set_record_field(image.record, Image_info_record::end_of_bootstrapper,
                   record_field(image.record, Image_info_record::base_address));
  EXPECT_NO_THROW(init_modules_infos());
  EXPECT_EQ(rig.console.out(), "");
}

TEST_F(Boot_modules_test, AssertsOnAMisalignedHeader)
{
  Loaded_image image = load();
  set_record_field(image.record, Image_info_record::header_offset, expected.header_offset + 4);
  EXPECT_THROW(init_modules_infos(), Board_reset);
  std::string out = rig.console.out();
  EXPECT_TRUE(std::regex_search(
    out,
    std::regex(
      "^pkg/bootstrap/server/src/boot_modules:[0-9]+: void init_modules_infos\\(\\): Assertion "
      "`\\(reinterpret_cast<unsigned long>\\(mod_header\\) & 7ul\\) == 0' failed\\.\nAssertion\n")))
    << out;
}

TEST_F(Boot_modules_test, HandsOutModulesInPlace)
{
  load();
  init_modules_infos();
  for (unsigned i = 0; i < 4; ++i)
    {
      SCOPED_TRACE(i);
      Module_ref m = rig.board.module_at(i, i % 2);
      Packed_module const &want = expected.modules[i];
      ASSERT_EQ(m.size(), want.contents.size());
      EXPECT_EQ(m.start % 4096, 0u);
      EXPECT_EQ(std::memcmp(Phys::ptr(m.start), want.contents.data(), m.size()), 0);
      EXPECT_EQ(m.name,
                Phys::ptr<const char>(mod_entry_address(i) + entry_in_place(i)->name_offset));
      EXPECT_STREQ(m.name, want.name.c_str());
    }
  EXPECT_EQ(rig.board.module_at(0).attrs, nullptr); // attribute offset 0: the entry's magic
  Module_ref config = rig.board.module_at(3);
  ASSERT_NE(config.attrs, nullptr);
  EXPECT_EQ(std::memcmp(config.attrs - 4, "ATTR", 4), 0);

  // An attribute offset that leaves the module area is no attributes; the
  // block is read only up to the area's end.
  EXPECT_EQ(config.attrs_end, Phys::ptr<const unsigned char>(mod_area_end));
  std::int64_t const inside = entry_in_place(3)->attr_offset;
  for (std::uint64_t outside :
       {mod_area_begin - 4, mod_area_end - 3, mod_area_end, std::uint64_t{~0ull - 3}})
    {
      entry_in_place(3)->attr_offset = static_cast<std::int64_t>(outside - mod_entry_address(3));
      EXPECT_EQ(rig.board.module_at(3).attrs, nullptr) << std::hex << outside;
    }
  entry_in_place(3)->attr_offset = inside;

  // Contents that moved below the entry: the offset is two's complement.
  entry_in_place(1)->start_offset = -0x1000;
  EXPECT_EQ(rig.board.module_at(1).start, mod_entry_address(1) - 0x1000);
}

TEST_F(Boot_modules_test, FindsTheFirstModuleOfAKindThatBelongsToTheNode)
{
  Pack_input in = boot_modules();
  in.modules.push_back(module_spec(Mod_info::Root_task, "roottask-2", bytes_of("rt2")));
  in.modules[2].nodes = "0";
  in.modules[4].nodes = "1-3";
  packed = pack_image(make_bare_image(), in);
  load();
  init_modules_infos();

  struct Case
  {
    int kind;
    unsigned node;
    short index;
  };
  for (Case c : {Case{Mod_info::Root_task, 0, 2}, Case{Mod_info::Root_task, 2, 4},
                 Case{Mod_info::Root_task, 4, -1}, Case{Mod_info::Kernel, 7, 0},
                 Case{Mod_info::Ordinary, 0, -1}, Case{Mod_info::Ordinary, 1, 3}, Case{5, 0, -1}})
    EXPECT_EQ(rig.board.find_module_for_node(c.kind, c.node), c.index)
      << "kind " << c.kind << " node " << c.node;
}

TEST(BootModulesNodes, DecidesWhichNodeAModuleBelongsTo)
{
  struct Case
  {
    std::string value;
    unsigned node;
    bool yes;
    const char *message;
  };
  using namespace std::string_literals;
  Case cases[] = {
    {"2", 2, true, ""},
    {"0-3", 2, true, ""},
    {"0:4-7", 2, false, ""},
    {"7:2", 2, true, ""},
    {"1-1:x", 2, false, "Invalid 'nodes' range: x\n"},
    {"x:2", 2, false, "Invalid 'nodes' range: x\n"},
    {"", 2, true, ""},
    {"-5", 2, true, ""},  // missing first number: 0
    {"5-", 5, false, ""}, // missing last number: 0, covers nothing
    {"-", 0, true, ""},
    {":2", 0, true, ""},                                   // empty item: 0
    {"3:", 0, false, ""},                                  // a closing ":" ends the list
    {"3:"s + '\0' + "0", 0, false, ""},                    // so does a ":" before a NUL
    {"2"s + '\0', 2, false, "Invalid 'nodes' range: 2\n"}, // other NULs spoil the item
    {"1--2", 1, false, "Invalid 'nodes' range: 1--2\n"},
    {" 2", 2, false, "Invalid 'nodes' range:  2\n"},
    {"4294967295", 4294967295u, true, ""},
    {"3-1", 2, false, ""},
    {"2:y", 2, true, ""}, // items after a match are not examined
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE("value '" + c.value + "' node " + std::to_string(c.node));
      Bytes block(64 + c.value.size());
      std::size_t n = Attr::encode(block.data(), "reloc", 5, "", 0);
      n += Attr::encode(block.data() + n, "nodes", 5, c.value.data(), c.value.size());
      n += Attr::encode(block.data() + n, "nodes", 5, "9", 1); // only the first counts
      block[n] = 0;
      Console_capture console;
      EXPECT_EQ(module_belongs_to_node(block.data(), block.data() + block.size(), c.node), c.yes);
      EXPECT_EQ(console.out(), c.message);
    }

  // No attributes, an empty block, a block without "nodes": every node.
  unsigned char empty[] = {0};
  unsigned char other[16];
  other[Attr::encode(other, "reloc", 5, "1", 1)] = 0;
  for (const unsigned char *attrs :
       {static_cast<const unsigned char *>(nullptr), static_cast<const unsigned char *>(empty),
        static_cast<const unsigned char *>(other)})
    EXPECT_TRUE(module_belongs_to_node(attrs, attrs ? attrs + 16 : nullptr, 3));
}

TEST_F(Boot_modules_test, ReservesTheModuleInformationAndEveryModule)
{
  load();
  init_modules_infos();
  rig.board.reserve_image_regions();

  // The farthest string is the last entry's digest: 32 digits and the NUL.
  std::uint64_t info_end = mod_entry_address(3) + entry_in_place(3)->md5sum_offset + 33;
  EXPECT_EQ(mod_info_end, info_end);
  ASSERT_EQ(regions.count(), 5u);
  Region const &info = regions.begin()[0];
  EXPECT_EQ(info.begin(), reinterpret_cast<std::uintptr_t>(mod_header));
  EXPECT_EQ(info.end(), info_end - 1);
  EXPECT_STREQ(info.name(), ".modinfo");
  EXPECT_EQ(info.type(), Region::Boot);
  EXPECT_EQ(info.sub_type(), 0);
  for (unsigned i = 0; i < 4; ++i)
    {
      SCOPED_TRACE(i);
      Region const &r = regions.begin()[1 + i];
      Module_ref m = rig.board.module_at(i);
      EXPECT_EQ(r.begin(), m.start);
      EXPECT_EQ(r.end(), m.end - 1);
      EXPECT_EQ(r.name(), module_region_name); // the shared object itself
      EXPECT_EQ(r.type(), Region::Boot);
      EXPECT_EQ(r.sub_type(), i);
      EXPECT_FALSE(r.flag());
    }
}

// A one-byte module is taken memory too: without its region, presetting
// would overwrite it and the kernel would be told its byte is free.
TEST_F(Boot_modules_test, AOneByteModuleKeepsItsRegion)
{
  Pack_input in = boot_modules();
  in.modules[3].contents = bytes_of("x");
  packed = pack_image(make_bare_image(), in);
  load();
  init_modules_infos();
  rig.board.reserve_image_regions();
  Module_ref m = rig.board.module_at(3);
  ASSERT_EQ(m.size(), 1u);
  Region *r = regions.first_containing(Region(m.start, m.start));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->begin(), m.start);
  EXPECT_EQ(r->end(), m.start);
  EXPECT_EQ(r->sub_type(), 3);
}

TEST_F(Boot_modules_test, SubTypeIsTheIndexModulo256)
{
  Pack_input in;
  for (unsigned i = 0; i < 258; ++i)
    in.modules.push_back(module_spec(Mod_info::Ordinary, "m" + std::to_string(i), {1, 2}));
  packed = pack_image(make_bare_image(), in);
  load();
  init_modules_infos();
  rig.board.reserve_image_regions();
  ASSERT_EQ(regions.count(), 259u);
  EXPECT_EQ(regions.begin()[256].sub_type(), 255);
  EXPECT_EQ(regions.begin()[257].sub_type(), 0);
  EXPECT_EQ(regions.begin()[258].sub_type(), 1);
}

TEST_F(Boot_modules_test, StopsOnAnEmptyModuleBeforeReservingAnything)
{
  load();
  init_modules_infos();
  entry_in_place(2)->size = 0;
  EXPECT_THROW(rig.board.reserve_image_regions(), Board_reset);
  EXPECT_EQ(
    rig.console.out().rfind("Module 2 'roottask' empty, modules must not have zero size.\n", 0),
    0u);
  EXPECT_EQ(regions.count(), 0u);
}
