// Module placement: every module ends up in its own zero-padded slot behind
// the module address, in the order of its old address, with its contents
// intact however the old and new places overlap.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "modules/boot_modules.h"
#include "test/support/elf_builder.h"
#include "test/support/module_rig.h"
#include "memory/region.h"

namespace {

class Placement : public ::testing::Test
{
protected:
  // Modules "m0", "m1", ... of the given sizes, each with its own byte pattern.
  void pack(std::vector<std::size_t> sizes, bool reserve = true,
            std::uint64_t image_start = Module_rig::default_image_start)
  {
    Pack_input in;
    for (unsigned i = 0; i < sizes.size(); ++i)
      in.modules.push_back(
        module_spec(Mod_info::Ordinary, "m" + std::to_string(i), contents(i, sizes[i])));
    packed_sizes = sizes;
    rig.pack(in, reserve, image_start);
  }

  static std::vector<std::uint8_t> contents(unsigned i, std::size_t size)
  {
    // The seed gives each module its own pattern: module 0 starts from 0x01, module 2 from 0x21.
    // It is cut to 8 bits, so module 16 would repeat module 0's.
    return pattern_bytes(size, static_cast<std::uint8_t>(0x10 * i + 1));
  }

  // Every module's contents are where its entry says.
  void expect_contents_intact()
  {
    for (unsigned i = 0; i < packed_sizes.size(); ++i)
      {
        Module_ref m = rig.module(i);
        ASSERT_EQ(m.size(), packed_sizes[i]);
        auto want = contents(i, packed_sizes[i]);
        EXPECT_EQ(std::memcmp(rig.memory.at(m.start), want.data(), want.size()), 0)
          << "module " << i << " at " << std::hex << m.start;
      }
  }

  // Every moved module's slot holds zeros from the end of its contents to the
  // next page boundary.
  void expect_slots_padded()
  {
    for (unsigned i = 0; i < packed_sizes.size(); ++i)
      {
        Module_ref m = rig.module(i);
        std::uint64_t slot_end = round_up_to_page(m.end);
        EXPECT_EQ(std::vector<std::uint8_t>(rig.memory.at(m.end), rig.memory.at(slot_end)),
                  std::vector<std::uint8_t>(slot_end - m.end, 0))
          << "module " << i << " at " << std::hex << m.start;
      }
  }

  std::vector<std::uint64_t> starts()
  {
    std::vector<std::uint64_t> s;
    for (unsigned i = 0; i < packed_sizes.size(); ++i)
      s.push_back(rig.module(i).start);
    return s;
  }

  // The module indices of the "moving module" lines, in the order printed.
  std::vector<int> moves(std::string const &out)
  {
    std::vector<int> order;
    // The searched text is 16 characters long and a two-digit index follows it. Stepping one past
    // each hit keeps find from returning the same line again.
    for (std::size_t at = 0; (at = out.find("  moving module ", at)) != std::string::npos; ++at)
      order.push_back(std::stoi(out.substr(at + 16, 2)));
    return order;
  }

  std::vector<Region> module_regions()
  {
    std::vector<Region> found;
    // Module regions are recognised by the address of the shared name object, not by its text.
    for (Region const &r : regions)
      if (r.name() == module_region_name)
        found.push_back(r);
    return found;
  }

  // The order matters: the modules are moved first, and then their regions are replaced by a
  // single one of type Root over the final places.
  void place(std::uint64_t mod_addr)
  {
    move_modules_behind(rig.board, mod_addr);
    mark_placed_modules();
  }

  Module_rig rig;
  std::vector<std::size_t> packed_sizes;
};

TEST_F(Placement, ModulesAlreadyInPlaceStayAndBecomeOneRootRegion)
{
  pack({0x1000, 0x1800, 0x80});
  std::vector<std::uint64_t> before = starts();

  // The target is the first module's own address and the modules already lie page by page, so
  // nothing has to move.
  place(before[0]);

  std::string out = rig.console.out();
  char moving_line[64];
  std::snprintf(moving_line, sizeof moving_line, "  Moving up to 3 modules behind %lx\n",
                before[0]);
  EXPECT_NE(out.find(moving_line), std::string::npos) << out;
  EXPECT_EQ(moves(out), std::vector<int>{}) << out;
  EXPECT_EQ(starts(), before);

  std::vector<Region> placed = module_regions();
  ASSERT_EQ(placed.size(), 1u) << describe_regions();
  EXPECT_EQ(placed[0].begin(), before[0]);
  // The region ends with the last module's contents, 0x80 bytes long, and not at the end of its
  // page.
  EXPECT_EQ(placed[0].end(), before[2] + 0x7f);
  EXPECT_EQ(placed[0].type(), Region::Root);
  EXPECT_EQ(placed[0].sub_type(), 7);
  EXPECT_FALSE(placed[0].flag());
}

TEST_F(Placement, TargetAboveAllModulesMovesThemUpHighestFirstIntoZeroPaddedSlots)
{
  pack({0x1000, 0x1800, 0x80});
  std::memset(rig.memory.at(0x10000000), 0xff, 0x4000); // stale bytes in the slots

  place(0x10000000);

  std::string out = rig.console.out();
  // Going up, the highest module moves first, so that no slot is written over a module that is
  // still waiting below it.
  EXPECT_EQ(moves(out), (std::vector<int>{2, 1, 0})) << out;
  // Each slot is a whole number of pages: the 0x1800 bytes of the second module take two, so the
  // third starts at 0x10003000.
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0x10000000, 0x10001000, 0x10003000}));
  expect_contents_intact();
  EXPECT_EQ(std::vector<std::uint8_t>(rig.memory.at(0x10002800), rig.memory.at(0x10003000)),
            std::vector<std::uint8_t>(0x800, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(rig.memory.at(0x10003080), rig.memory.at(0x10004000)),
            std::vector<std::uint8_t>(0xf80, 0));

  std::vector<Region> placed = module_regions();
  ASSERT_EQ(placed.size(), 1u) << describe_regions();
  EXPECT_EQ(placed[0].begin(), 0x10000000u);
  EXPECT_EQ(placed[0].end(), 0x1000307fu);
}

TEST_F(Placement, TargetBelowAllModulesMovesThemDownLowestFirst)
{
  // The image is loaded at 0x20000000, which puts the old places above the target. Going down, the
  // lowest module moves first.
  pack({0x1800, 0x1000, 0x2345}, true, 0x20000000);

  place(0x1100000);

  EXPECT_EQ(moves(rig.console.out()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0x1100000, 0x1102000, 0x1103000}));
  expect_contents_intact();
}

TEST_F(Placement, TargetInsideTheSpanSplitsTheModulesWithoutLosingBytes)
{
  // Sorted by address: m3, m0 below the split; m1, m2 above it. Each group's
  // order matters: m3's slot covers m0's old bytes, m2's slot covers m1's.
  pack({0x1800, 0x800, 0x3000, 0x1000}, false);
  rig.put_module_at(0, 0x5000000);
  rig.put_module_at(1, 0x5006000);
  rig.put_module_at(2, 0x5010000);
  rig.put_module_at(3, 0x4ff0000);
  // The regions are reserved only now, because pack was told not to and the modules have since
  // been put elsewhere. Reserving earlier would have recorded the old places.
  rig.board.reserve_image_regions();

  place(0x5001000);

  // m0 and m3 go up, the higher one first: m3's slot at 0x5001000 covers the tail of m0's old
  // bytes. Then m1 and m2 go down, the lower one first: m2's slot, 0x5005000 to 0x5007fff, covers
  // m1's old place at 0x5006000.
  EXPECT_EQ(moves(rig.console.out()), (std::vector<int>{0, 3, 1, 2}));
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0x5002000, 0x5004000, 0x5005000, 0x5001000}));
  expect_contents_intact();
  ASSERT_EQ(module_regions().size(), 1u) << describe_regions();
  EXPECT_EQ(module_regions()[0].end(), 0x5007fffu);
}

// The image builder packs the modules back to back on page boundaries: they
// move as runs. Whatever lies between them in the old places must not reach
// the slots, whichever way they go.
struct Run_case
{
  const char *name;
  std::uint64_t image_start, mod_addr;
  std::vector<int> moves;
};
// GoogleTest finds this overload by the argument's namespace and prints the name, where it would
// otherwise dump the struct's raw bytes.
void PrintTo(Run_case const &c, std::ostream *os) { *os << c.name; }

class Placement_of_runs : public Placement, public ::testing::WithParamInterface<Run_case>
{};

TEST_P(Placement_of_runs, MoveWholeAndLeaveNoStaleBytesBetweenModules)
{
  Run_case const &c = GetParam();
  pack({0x1000, 0x1800, 0x80, 0x2345}, true, c.image_start);
  for (unsigned i = 0; i + 1 < packed_sizes.size(); ++i)
    {
      Module_ref m = rig.module(i);
      ASSERT_EQ(rig.module(i + 1).start, round_up_to_page(m.end)); // back to back
      std::memset(rig.memory.at(m.end), 0xee, round_up_to_page(m.end) - m.end);
    }

  place(c.mod_addr);

  EXPECT_EQ(moves(rig.console.out()), c.moves) << rig.console.out();
  expect_contents_intact();
  expect_slots_padded();
}

INSTANTIATE_TEST_SUITE_P(Placement, Placement_of_runs,
                         ::testing::Values(Run_case{"Up", 0x3000000, 0x10000000, {3, 2, 1, 0}},
                                           Run_case{"Down", 0x20000000, 0x1100000, {0, 1, 2, 3}}),
                         [](::testing::TestParamInfo<Run_case> const &info) {
                           // The name becomes the end of the test's name, so it must be unique and
                           // made of letters and digits.
                           return std::string(info.param.name);
                         });

// Contents that a builder other than ours left off page boundaries. The
// padding of a moved module's slot must not reach a neighbour that has not
// moved yet, and a run must not overwrite itself on its way up.
struct Off_page_case
{
  const char *name;
  std::vector<std::size_t> sizes;
  // Old and expected new start of each module, both in packing order.
  std::vector<std::uint64_t> at, placed;
  std::vector<int> moves;
};
void PrintTo(Off_page_case const &c, std::ostream *os) { *os << c.name; }

class Placement_off_pages : public Placement, public ::testing::WithParamInterface<Off_page_case>
{};

TEST_P(Placement_off_pages, ModulesArriveIntact)
{
  Off_page_case const &c = GetParam();
  pack(c.sizes, false);
  for (unsigned i = 0; i < c.at.size(); ++i)
    rig.put_module_at(i, c.at[i]);
  rig.board.reserve_image_regions();

  place(0x4000000);

  EXPECT_EQ(moves(rig.console.out()), c.moves) << rig.console.out();
  EXPECT_EQ(starts(), c.placed);
  expect_contents_intact();
  expect_slots_padded();
}

// In the first case module 0 goes down to 0x4000000 and its slot is zeroed up to 0x4000fff. That
// would wipe module 1, still at 0x4000110, so module 1 has to leave first. In the second case
// module 1 ends at 0x400110f and goes up to 0x4001000, so its new place overlaps its own old tail.
INSTANTIATE_TEST_SUITE_P(
  Placement, Placement_off_pages,
  ::testing::Values(Off_page_case{"TwoSmallModulesInOnePage",
                                  {0x100, 0x100},
                                  {0x4000010, 0x4000110},
                                  {0x4000000, 0x4001000},
                                  {1, 0}},
                    Off_page_case{"RunGoingUpBehindOneGoingDown",
                                  {0x100, 0x1000, 0x100},
                                  {0x4000010, 0x4000110, 0x4001110},
                                  {0x4000000, 0x4001000, 0x4002000},
                                  {2, 1, 0}},
                    // The second goes up into the third's bytes, above the first going down:
                    // the ones going up move first, highest first.
                    Off_page_case{"UpAboveOneGoingDown",
                                  {0x100, 0x100, 0x2000},
                                  {0x4000010, 0x4000110, 0x4000210},
                                  {0x4000000, 0x4001000, 0x4002000},
                                  {2, 1, 0}}),
  [](::testing::TestParamInfo<Off_page_case> const &info) { return std::string(info.param.name); });

TEST_F(Placement, NoRoomBehindTheModuleAddressEndsTheBootWithBothLists)
{
  pack({0x1000, 0x1800, 0x80});
  std::vector<std::uint64_t> before = starts();

  EXPECT_THROW(place(0x40000000), Board_reset);
  std::string out = rig.console.out();

  // The text was copied into out before this clear. Printing both lists again yields the expected
  // dump, which works because the failed attempt left the lists unchanged.
  rig.console.uart.clear();
  ram.print_all();
  regions.print_all();
  std::string dumps = rig.console.out();
  EXPECT_NE(out.find("  Moving up to 3 modules behind 40000000\n"
                     "fatal: could not find free RAM region for modules\n"
                     "       need 4000 bytes above 40000000\n"
                     + dumps + "\n\033[1mKey press reboots..."),
            std::string::npos)
    << out;
  // Room is looked for before the first move. The 0x4000 bytes in the message are the slots of
  // 0x1000, 0x2000 and 0x1000 together.
  EXPECT_EQ(starts(), before);
}

TEST_F(Placement, MoveOutsideRamIsRefused)
{
  pack({0x1000});
  Module_ref m = rig.module(0);
  EXPECT_THROW(rig.board.move_module_to(0, 0x50000000), Board_reset);
  char moving[128];
  std::snprintf(moving, sizeof moving,
                "  moving module 00 { %lx-%lx } -> { 50000000-50000fff } [4096]\n"
                "Panic: Would move outside of RAM\n",
                m.start, m.end - 1);
  EXPECT_NE(rig.console.out().find(moving), std::string::npos) << rig.console.out();
  // The move is announced before it is checked, so only the entry can tell that nothing happened.
  EXPECT_EQ(rig.module(0).start, m.start);
}

TEST_F(Placement, MoveOntoATakenRegionIsRefused)
{
  pack({0x1000});
  regions.add(Region(0x8000000, 0x8000fff, "taken", Region::Arch));
  EXPECT_THROW(rig.board.move_module_to(0, 0x8000000), Board_reset);
  std::string out = rig.console.out();
  // The target is printed with an exclusive end, 0x8001000, while the region below it shows its
  // last byte, 0x8000fff.
  EXPECT_NE(out.find("ERROR: module target [0x8000000-0x8001000) overlaps\n"
                     "    [  8000000,   8000fff] {     1000} Arch   taken\n"
                     "Regions of list 'regions'\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("\ncannot move module\n"), std::string::npos) << out;
}

// Modules at chosen addresses, for the sorter alone.
class Fake_modules : public Boot_modules_image_mode
{
public:
  explicit Fake_modules(std::vector<std::uint64_t> s) : starts(std::move(s)) {}
  // The end is one past the start, so no fake module is empty. An index beyond the list throws
  // from at().
  Module_ref module_at(unsigned i, bool) const override
  {
    return Module_ref{starts.at(i), starts.at(i) + 1, "m", nullptr, nullptr};
  }
  std::uint32_t module_count() const override { return static_cast<std::uint32_t>(starts.size()); }

  std::vector<std::uint64_t> starts;
};

TEST_F(Placement, SorterOrdersByStartAndKeepsEqualStartsInInsertionOrder)
{
  Fake_modules modules({0x3000, 0x1000, 0x2000, 0x1000, 0x1000});
  Module_sorter sorter;
  for (unsigned short i = 0; i < 5; ++i)
    sorter.insert(i, modules);
  std::vector<unsigned> order;
  for (unsigned i = 0; i < sorter.count(); ++i)
    order.push_back(sorter[i]);
  // The list holds module indices, not addresses. Modules 1, 3 and 4 share 0x1000 and stay in the
  // order they were inserted, then come 2 at 0x2000 and 0 at 0x3000.
  EXPECT_EQ(order, (std::vector<unsigned>{1, 3, 4, 2, 0}));
}

TEST_F(Placement, SorterHoldsAtMost256Modules)
{
  // 257 entries make index 256 a valid module. The exception below therefore comes from the full
  // sorter and not from at() in the fake.
  Fake_modules modules(std::vector<std::uint64_t>(257, 0x1000));
  Module_sorter sorter;
  for (unsigned short i = 0; i < 256; ++i)
    sorter.insert(i, modules);
  EXPECT_THROW(sorter.insert(256, modules), Board_reset);
  EXPECT_NE(rig.console.out().find("too much modules for module sorter\n"), std::string::npos);
}

}
