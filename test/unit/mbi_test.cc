// The module information block: one record per module in the root task's
// order, command lines in a zero-padded string area, all of it inside one
// reserved region.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "modules/boot_modules.h"
#include "test/support/elf_builder.h"
#include "test/support/module_rig.h"
#include "memory/region.h"

namespace {

// Passed to every construct_mbi call here; the order test expects no packed module's record to
// start below it.
constexpr std::uint64_t mod_addr = 0x1100000;

// A module the board contributes; its fill also sets flags, which the block
// must not keep.
class Board_blob : public Internal_module_list::Entry
{
public:
  // The entry's name doubles as its command line: the last record must read "dtb board-tree".
  Board_blob() : Entry("dtb board-tree") {}
  // Reached through construct_mbi, which must keep start and end as set here but turn flags 99
  // into 0.
  void fill(zqutil_zqmod *record) override
  {
    record->start = 0x2eff0000;
    record->end = 0x2eff1234;
    record->flags = 99;
  }
};

// The content is a fixed 0x100 bytes because a module of size zero stops the boot.
Module_spec spec(unsigned kind, std::string const &name, std::string const &cmdline)
{
  Module_spec s = module_spec(kind, name, pattern_bytes(0x100));
  s.cmdline = cmdline;
  return s;
}

zqutil_zqmod const *records(zqutil_zqmod_info const *mbi)
{
  return Phys::ptr<zqutil_zqmod>(mbi->mods_addr);
}

// Copies up to the NUL, so the result's size() leaves the terminator out.
std::string cmdline(zqutil_zqmod const &r) { return Phys::ptr<const char>(r.cmdline); }

// Null when no region bears the name, so callers must check before dereferencing. Unnamed regions
// are skipped first, as strcmp must not get a null pointer.
Region const *mbi_region()
{
  for (Region const &r : regions)
    if (r.name() && std::strcmp(r.name(), ".mbi_rt") == 0)
      return &r;
  return nullptr;
}

class Mbi : public ::testing::Test
{
protected:
  // Has to run before construct_mbi, which reads the modules packed here.
  void pack(std::vector<Module_spec> modules)
  {
    Pack_input in;
    in.modules = std::move(modules);
    rig.pack(in);
  }

  Module_rig rig;
  Internal_module_list internals;
};

TEST_F(Mbi, BootModulesComeFirstThenOtherModulesThenTheBoardsOwn)
{
  // Packed out of order on purpose: kinds 3, 1 and 2 must come out first, in that order, then the
  // kind 0 modules in their packing order.
  pack({spec(0, "a", "a one"), spec(3, "roottask", "roottask rom/config"),
        spec(1, "ombrel", "ombrel -nokdx"), spec(0, "b", "b two"), spec(2, "anchor", "anchor")});
  Board_blob blob;
  internals.push_front(&blob);

  zqutil_zqmod_info *mbi = rig.board.construct_mbi(mod_addr, internals);

  ASSERT_EQ(mbi->mods_count, 6u);
  struct Want
  {
    std::uint64_t flags;
    // Index in packing order, not in record order: "roottask" is packed second, so record 0 refers
    // to module 1.
    unsigned module;
    const char *cmdline;
  };
  const Want want[] = {{3, 1, "roottask rom/config"},
                       {1, 2, "ombrel -nokdx"},
                       {2, 4, "anchor"},
                       {0, 0, "a one"},
                       {0, 3, "b two"}};
  zqutil_zqmod const *r = records(mbi);
  for (unsigned i = 0; i < 5; ++i)
    {
      // Looked up after construct_mbi. Equality alone would also pass if record and module both
      // kept the old address, hence the extra check against mod_addr.
      Module_ref m = rig.module(want[i].module);
      EXPECT_EQ(r[i].flags, want[i].flags) << i;
      EXPECT_EQ(r[i].start, m.start) << i;
      EXPECT_EQ(r[i].end, m.end) << i;
      EXPECT_GE(r[i].start, mod_addr) << "record " << i << " shows the old place";
      EXPECT_EQ(cmdline(r[i]), want[i].cmdline);
    }
  EXPECT_EQ(r[5].flags, 0u);
  EXPECT_EQ(r[5].start, 0x2eff0000u);
  EXPECT_EQ(r[5].end, 0x2eff1234u);
  EXPECT_EQ(cmdline(r[5]), "dtb board-tree");
}

TEST_F(Mbi, BlockIsZeroBesideItsFieldsAndPadsEachCommandLineTo8Bytes)
{
  pack({spec(0, "seven", "abcdefg"), spec(0, "eight", "abcdefgh"), spec(0, "one", "x")});
  std::memset(rig.memory.at(0), 0xff, 0x3000); // stale bytes where the block goes

  zqutil_zqmod_info *mbi = rig.board.construct_mbi(mod_addr, internals);

  std::uint64_t block = Phys::addr(mbi);
  EXPECT_EQ(block % 4096, 0u);
  // The strings follow a 0x30 byte header and three records of 32 bytes, so they start at block +
  // 0x90.
  std::uint64_t strings = block + 0x30 + 3 * 32;
  // With its NUL, "abcdefg" takes exactly 8 bytes, "abcdefgh" needs 9 and is padded to 16, and "x"
  // is padded to 8.
  std::vector<std::uint8_t> want(0x30 + 3 * 32 + 8 + 16 + 8, 0);
  auto put64 = [&](std::size_t at, std::uint64_t v) { patch<std::uint64_t>(want, at, v); };
  put64(0x10, block + 0x30);
  patch<std::uint32_t>(want, 0x18, 3);
  std::uint64_t cmdlines[] = {strings, strings + 8, strings + 24};
  const char *texts[] = {"abcdefg", "abcdefgh", "x"};
  for (unsigned i = 0; i < 3; ++i)
    {
      std::size_t r = 0x30 + 32 * i;
      put64(r + 0x00, 0);
      put64(r + 0x08, rig.module(i).start);
      put64(r + 0x10, rig.module(i).end);
      put64(r + 0x18, cmdlines[i]);
      std::memcpy(want.data() + (cmdlines[i] - block), texts[i], std::strlen(texts[i]));
    }
  std::vector<std::uint8_t> got(rig.memory.at(block), rig.memory.at(block) + want.size());
  EXPECT_EQ(got, want);
}

TEST(Mbi_region, BlockRecordsAndCommandLinesLieInsideItsRegion)
{
  // 130 records alone take 0x30 + 130 * 32 = 4208 bytes, so that block outgrows one 4096 byte
  // page.
  for (unsigned count : {1u, 7u, 130u})
    {
      Module_rig rig;
      Internal_module_list internals;
      std::vector<Module_spec> modules;
      for (unsigned i = 0; i < count; ++i)
        modules.push_back(spec(i % 4, "m" + std::to_string(i),
                               "rom/m" + std::to_string(i) + std::string(i % 41, 'z')));
      Pack_input in;
      in.modules = modules;
      rig.pack(in);

      zqutil_zqmod_info *mbi = rig.board.construct_mbi(mod_addr, internals);
      Region const *r = mbi_region();
      ASSERT_TRUE(r) << describe_regions();
      EXPECT_EQ(r->type(), Region::Root);
      EXPECT_EQ(r->sub_type(), 7);
      EXPECT_FALSE(r->flag());
      std::uint64_t block = Phys::addr(mbi);
      EXPECT_EQ(r->begin(), block);
      // Region ends are inclusive, hence the - 1 for the last byte of the last record.
      EXPECT_TRUE(r->contains(Region(block, mbi->mods_addr + 32 * count - 1)));
      for (unsigned i = 0; i < count; ++i)
        {
          zqutil_zqmod const &rec = records(mbi)[i];
          // The end is the address of the NUL, so the terminator must lie inside the region too.
          EXPECT_TRUE(r->contains(Region(rec.cmdline, rec.cmdline + cmdline(rec).size())))
            << count << " modules, record " << i;
        }
    }
}

TEST_F(Mbi, NoModulesAtAllFailsTheAssertion)
{
  class No_modules : public Boot_modules_image_mode
  {
  public:
    std::uint32_t module_count() const override { return 0; }
  } none;

  EXPECT_THROW(none.construct_mbi(mod_addr, internals), Board_reset);
  std::string out = rig.console.out();
  EXPECT_NE(out.find("pkg/bootstrap/server/src/boot_modules:"), std::string::npos) << out;
  // Searched apart from the path, so the text between the two is left open. The signature is part
  // of the message: changing construct_mbi's parameters changes this string.
  EXPECT_NE(out.find(": virtual zqutil_zqmod_info* Boot_modules_image_mode::construct_mbi("
                     "long long unsigned int, const Internal_module_list&): "
                     "Assertion `mod_count >= 1' failed.\nAssertion\n"),
            std::string::npos)
    << out;
}

TEST_F(Mbi, NoFreeRamForTheBlockStopsTheBoot)
{
  pack({spec(1, "ombrel", "ombrel")});
  // The only RAM is the bootstrapper itself.
  ram.init(ram_storage, ram_list_capacity, "RAM");
  // Set up after pack, so that only the block's allocation meets the shortage.
  ram.add(Region(Module_rig::default_image_start,
                 Module_rig::default_image_start + Module_rig::bootstrap_size - 1, ".ram",
                 Region::Ram));
  EXPECT_THROW(rig.board.construct_mbi(mod_addr, internals), Board_reset);
  // One module needs just 0x30 + 32 + 8 = 88 bytes, yet the request is for a whole page.
  EXPECT_NE(rig.console.out().find("fatal: could not allocate MBI memory: 4096 bytes\n\n"),
            std::string::npos)
    << rig.console.out();
}

TEST_F(Mbi, EmptyModuleStopsTheBoot)
{
  Pack_input in;
  in.modules = {spec(1, "ombrel", "ombrel"), spec(0, "hollow", "hollow")};
  rig.pack(in, false);
  // The size is cleared in the packed entry itself, since spec() cannot make an empty module.
  // Entry 1 is "hollow", the number the message reports.
  entry_in_place(1)->size = 0;
  EXPECT_THROW(rig.board.construct_mbi(mod_addr, internals), Board_reset);
  EXPECT_NE(rig.console.out().find("Module 1 'hollow' empty, modules must not have zero size.\n"),
            std::string::npos)
    << rig.console.out();
}

}
