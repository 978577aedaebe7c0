// The loading half of the boot driver: presetting free RAM, and the whole
// boot from the command line to the hand-over on the simulated board.
#include <gtest/gtest.h>

#include <cstring>
#include "console_capture.h"
#include "firmware_memory.h"
#include "phys.h"
#include "region.h"
#include "sim_memory.h"
#include "startup.h"

namespace {

// ---- presetting free RAM ------------------------------------------------------

// A firmware that still uses everything outside the listed ranges.
struct Listed_firmware_memory : Firmware_memory
{
  explicit Listed_firmware_memory(std::vector<std::pair<std::uint64_t, std::uint64_t>> free)
  : free_ranges(std::move(free)) { set_firmware_memory(this); }
  ~Listed_firmware_memory() { set_firmware_memory(nullptr); }

  bool next_free(std::uint64_t from, std::uint64_t *first, std::uint64_t *last) override
  {
    for (auto const &[f, l] : free_ranges)   // sorted, not adjacent
      if (l >= from)
        {
          *first = f > from ? f : from;
          *last = l;
          return true;
        }
    return false;
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> free_ranges;
};

class Preset_test : public ::testing::Test
{
protected:
  Preset_test()
  {
    ram.init(ram_store, ram_list_capacity, "RAM");
    regions.init(region_store, regions_list_capacity, "regions");
    std::memset(memory.at(0), 0x11, 0x20000);
  }

  // Addresses in [first, last] whose byte is not `value`.
  std::size_t not_holding(std::uint64_t first, std::uint64_t last, std::uint8_t value)
  {
    std::size_t n = 0;
    for (std::uint64_t a = first; a <= last; ++a)
      n += *memory.at(a) != value;
    return n;
  }

  Sim_memory memory{1ull << 20};
  Console_capture console;
  Region ram_store[ram_list_capacity];
  Region region_store[regions_list_capacity];
};

TEST_F(Preset_test, FillsWhatNoRegionCoversAndLeavesRegionsAlone)
{
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  regions.add(Region(0x4000, 0x4fff, "kernel", Region::Kern));
  preset_free_ram(0xaa);

  EXPECT_EQ(console.out(), "Presetting memory                0 -             3fff to '0xaa'\n"
                           "Presetting memory             5000 -             ffff to '0xaa'\n");
  EXPECT_EQ(not_holding(0, 0x3fff, 0xaa), 0u);
  EXPECT_EQ(not_holding(0x4000, 0x4fff, 0x11), 0u);
  EXPECT_EQ(not_holding(0x5000, 0xffff, 0xaa), 0u);
  EXPECT_EQ(not_holding(0x10000, 0x1ffff, 0x11), 0u);   // not RAM
}

TEST_F(Preset_test, RegionsAtTheBankEdgesAndAcrossBanks)
{
  ram.add(Region(0, 0x3fff, ".ram", Region::Ram));
  ram.add(Region(0x8000, 0xbfff, ".ram", Region::Ram));
  regions.add(Region(0, 0xfff, "spin", Region::Arch));
  regions.add(Region(0x3000, 0x8fff, "across", Region::Root));
  regions.add(Region(0xb000, 0xbfff, "top", Region::Root));
  preset_free_ram(0x5);

  EXPECT_EQ(console.out(), "Presetting memory             1000 -             2fff to '0x5'\n"
                           "Presetting memory             9000 -             afff to '0x5'\n");
  EXPECT_EQ(not_holding(0x1000, 0x2fff, 0x5), 0u);
  EXPECT_EQ(not_holding(0x3000, 0x8fff, 0x11), 0u);
  EXPECT_EQ(not_holding(0xb000, 0xbfff, 0x11), 0u);
}

// Regions added with overlaps allowed stand before the first entry that
// reaches up to them, even one that begins lower: a walk in list order would
// preset the start of that entry.
TEST_F(Preset_test, RegionsOutOfAddressOrderAreLeftAloneAllTheSame)
{
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  regions.add(Region(0x2000, 0x7fff, ".bootstrap", Region::Boot));
  regions.add(Region(0x5000, 0x5fff, ".cpu_boot", Region::Root), true);
  ASSERT_EQ(regions.begin()->begin(), 0x5000u);
  preset_free_ram(0xee);

  EXPECT_EQ(console.out(), "Presetting memory                0 -             1fff to '0xee'\n"
                           "Presetting memory             8000 -             ffff to '0xee'\n");
  EXPECT_EQ(not_holding(0x2000, 0x7fff, 0x11), 0u);
}

// Memory the firmware still uses (its stacks, translation tables, pool) is
// covered by no region, yet must not be touched.
TEST_F(Preset_test, OnlyWhatTheFirmwareReportsFree)
{
  Listed_firmware_memory firmware({{0x1000, 0x1fff}, {0x6000, 0x8fff}, {0xf000, 0x1ffff}});
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  regions.add(Region(0x4000, 0x4fff, "kernel", Region::Kern));
  regions.add(Region(0x8000, 0x8fff, "task", Region::Root));
  preset_free_ram(0x77);

  EXPECT_EQ(console.out(), "Presetting memory             1000 -             1fff to '0x77'\n"
                           "Presetting memory             6000 -             7fff to '0x77'\n"
                           "Presetting memory             f000 -             ffff to '0x77'\n");
  EXPECT_EQ(not_holding(0, 0xfff, 0x11), 0u);
  EXPECT_EQ(not_holding(0x2000, 0x5fff, 0x11), 0u);
  EXPECT_EQ(not_holding(0x8000, 0xefff, 0x11), 0u);
  EXPECT_EQ(not_holding(0xf000, 0xffff, 0x77), 0u);
}

TEST_F(Preset_test, VerboseMemsetOfAnInvertedRangeFailsTheAssertion)
{
  EXPECT_THROW(verbose_memset(0x2000, 0x1fff, 0), Halted);
  EXPECT_NE(console.out().find(": void verbose_memset(long unsigned int, long unsigned int, "
                               "zq_uint8_t): Assertion `begin <= end' failed.\n"),
            std::string::npos);
  EXPECT_NE(console.out().find("pkg/bootstrap/server/src/startup:"), std::string::npos);
}

}
