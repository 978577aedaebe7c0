// Discovery over the fixture trees and the real board trees: RAM banks,
// reserved areas, the tree's own region and the CPU release address.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include "test/support/console_capture.h"
#include "dt/dt.h"
#include "test/unit/dt_fixtures.h"
#include "memory/region.h"

// The link wraps libfdt's parent lookup (CMakeLists.txt), so that a test can
// count what the core asks of it.
unsigned parent_lookups = 0;
extern "C" int __real_fdt_parent_offset(const void *fdt, int offset);
extern "C" int __wrap_fdt_parent_offset(const void *fdt, int offset)
{
  ++parent_lookups;
  return __real_fdt_parent_offset(fdt, offset);
}

namespace {

constexpr std::uint64_t no_release_address = ~0ull;

const char *type_name(Region::Type t)
{
  switch (t)
    {
    case Region::Ram: return "Ram";
    case Region::Arch: return "Arch";
    case Region::Root: return "Root";
    default: return "other";
    }
}

// "first-last name type" per entry; sub type and flag are noted only when set.
std::vector<std::string> entries(Region_list const &list)
{
  std::vector<std::string> out;
  for (Region const &r : list)
    {
      char line[160];
      std::snprintf(line, sizeof line, "%llx-%llx %s %s%s", (unsigned long long)r.begin(),
                    (unsigned long long)r.end(), r.name() ? r.name() : "(none)",
                    type_name(r.type()), r.sub_type() || r.flag() ? " sub/flag set" : "");
      out.push_back(line);
    }
  return out;
}

std::string hex_range(std::uint64_t first, std::uint64_t size)
{
  char text[64];
  std::snprintf(text, sizeof text, "%llx-%llx", (unsigned long long)first,
                (unsigned long long)(first + size - 1));
  return text;
}

struct DtDiscovery : ::testing::Test
{
  Console_capture console;
  Dtb tree;
  Dt dt;

  void SetUp() override
  {
    ram.init(ram_storage, ram_list_capacity, "RAM");
    regions.init(regions_storage, regions_list_capacity, "regions");
  }

  void adopt(Dtb t)
  {
    tree = std::move(t);
    dt.init(tree.address());
    ASSERT_TRUE(dt.valid());
  }

  std::string dtb_entry() { return hex_range(tree.address(), tree.size) + " .dtb Root"; }
};

const char *const sorry
  = "Sorry: Target uses core-specific CPU release addresses, but only one currently supported.\n";

TEST_F(DtDiscovery, RaspberryPi5Shape)
{
  adopt(Dtb::fixture("rpi5"));
  dt.add_dt_memory();
  EXPECT_EQ(entries(ram), (std::vector<std::string>{"0-27ffffff .ram Ram"}));
  EXPECT_EQ(entries(regions), (std::vector<std::string>{"0-7ffff atf@0 Arch", dtb_entry()}));
  // Its processors are started through PSCI.
  EXPECT_EQ(dt.find_cpu_release_address(), no_release_address);
  EXPECT_EQ(console.out(), "");
}

TEST_F(DtDiscovery, MemoryNodesAndReservedAreasInEveryShape)
{
  adopt(Dtb::fixture("discovery"));
  dt.add_dt_memory();
  // Two entries of one node; the repeated bank once; nothing disabled,
  // nothing from the bus that is not mapped into the root and nothing from
  // the bus whose addresses do not fit.
  EXPECT_EQ(entries(ram), (std::vector<std::string>{
                            "0-fffffff .ram Ram",
                            "40000000-40ffffff .ram Ram",
                            "100000000-10fffffff .ram Ram",
                          }));
  // Named as stored in the tree; the pool without "reg" and the disabled
  // area add nothing.
  EXPECT_EQ(entries(regions), (std::vector<std::string>{
                                "1000000-100ffff firmware@1000000 Arch",
                                "3000000-3000fff split@3000000 Arch",
                                "3100000-3101fff split@3000000 Arch",
                                dtb_entry(),
                              }));
  // The names point into the tree, which stays where it is.
  const char *name = regions.begin()->name();
  EXPECT_GE(name, reinterpret_cast<const char *>(tree.bytes()));
  EXPECT_LT(name, reinterpret_cast<const char *>(tree.bytes()) + tree.size);
  EXPECT_EQ(console.out(), "DT[three-cell-bus]: Unsupported value for address/size cells: 3/1\n");
  console.uart.clear();

  EXPECT_EQ(dt.find_cpu_release_address(), no_release_address); // no /cpus
  EXPECT_EQ(console.out(), "");
}

// Each entry of the header's reservation block is reserved, as far as no
// region holds it yet: a child of "/reserved-memory" naming the same area
// does not make the boot stop over an overlap.
TEST_F(DtDiscovery, ReservationBlockEntriesAreReservedWhereNothingIsYet)
{
  adopt(Dtb::fixture("memreserve"));
  dt.add_dt_memory();
  std::vector<std::string> got = entries(regions);
  got.erase(std::remove(got.begin(), got.end(), dtb_entry()), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                   "0-fff .memreserve Arch",
                   "1000000-100ffff firmware@1000000 Arch",
                   "2ff0000-2ffffff .memreserve Arch",
                   "3000000-300ffff mailbox@3000000 Arch",
                   "3010000-301ffff .memreserve Arch",
                 }));
  EXPECT_EQ(console.out(), "");
}

// A memory node under `depth` nested buses, each mapping its first GiB one
// to one into its parent.
Dtb nested_buses(unsigned depth)
{
  Dtb t;
  t.words.resize((64 + 110 * depth) / 8 + 64);
  void *fdt = t.words.data();
  int const size = static_cast<int>(t.words.size() * 8);
  std::uint32_t const window[] = {0, 0, cpu_to_fdt32(0x40000000)};
  std::uint32_t const bank[] = {cpu_to_fdt32(0x1000000), cpu_to_fdt32(0x100000)};
  auto cells = [fdt] {
    fdt_property_u32(fdt, "#address-cells", 1);
    fdt_property_u32(fdt, "#size-cells", 1);
  };
  EXPECT_EQ(fdt_create(fdt, size), 0);
  fdt_finish_reservemap(fdt);
  fdt_begin_node(fdt, "");
  cells();
  for (unsigned i = 0; i < depth; ++i)
    {
      fdt_begin_node(fdt, "bus");
      cells();
      fdt_property(fdt, "ranges", window, sizeof window);
    }
  fdt_begin_node(fdt, "memory");
  fdt_property_string(fdt, "device_type", "memory");
  fdt_property(fdt, "reg", bank, sizeof bank);
  for (unsigned i = 0; i < depth + 2; ++i)
    fdt_end_node(fdt);
  EXPECT_EQ(fdt_finish(fdt), 0);
  t.size = fdt_totalsize(fdt);
  return t;
}

// Every bus level asks libfdt for its parent, a walk over the tree: the walk
// stops at a depth no real tree reaches, so that a tree of ten thousand
// nested buses is passed over at once rather than walked for seconds.
TEST_F(DtDiscovery, BusesNestedBeyondAnyRealTreeArePassedOver)
{
  adopt(nested_buses(32));
  dt.add_dt_memory();
  EXPECT_EQ(entries(ram), (std::vector<std::string>{"1000000-10fffff .ram Ram"}));
  EXPECT_EQ(console.out(), "");

  for (unsigned depth : {33u, 10000u})
    {
      SetUp();
      adopt(nested_buses(depth));
      console.uart.clear();
      dt.add_dt_memory();
      EXPECT_EQ(entries(ram), std::vector<std::string>{}) << depth;
      EXPECT_EQ(console.out(), "DT[bus]: Buses nested deeper than 32 levels.\n") << depth;
    }
}

// libfdt finds a node's parent by walking the tree from its start: a lookup
// per memory node, and per bus a translation climbs, would make discovery
// cost the number of memory nodes times the tree. The walk over the tree
// carries every node's path instead and asks for no parent, whatever the
// shape: memory nodes and reserved areas under buses, nestings as deep as
// a translation climbs and deeper.
TEST_F(DtDiscovery, DiscoveryLooksUpNoParent)
{
  for (Dtb t :
       {Dtb::fixture("discovery"), Dtb::fixture("rpi5_board"), nested_buses(32), nested_buses(40)})
    {
      SetUp();
      adopt(std::move(t));
      parent_lookups = 0;
      dt.add_dt_memory();
      EXPECT_EQ(parent_lookups, 0u) << console.out();
    }
}

TEST_F(DtDiscovery, OnlyTheTreeItselfWithoutReservedMemory)
{
  adopt(Dtb::fixture("cpus_same"));
  dt.add_dt_memory();
  EXPECT_EQ(entries(ram), std::vector<std::string>{});
  EXPECT_EQ(entries(regions), std::vector<std::string>{dtb_entry()});
}

TEST_F(DtDiscovery, RamBankOfAnotherOriginIsNotRepeated)
{
  adopt(Dtb::fixture("rpi5"));
  ram.add(Region(0x1000, 0x1fff, ".ram", Region::Ram));
  dt.add_dt_memory();
  EXPECT_EQ(entries(ram), (std::vector<std::string>{"1000-1fff .ram Ram"}));
  EXPECT_EQ(console.out(), "");
}

TEST_F(DtDiscovery, ReservedAreaOverlappingATakenRegionStopsTheBoot)
{
  adopt(Dtb::fixture("rpi5"));
  regions.add(Region(0x40000, 0x40fff, ".bootstrap", Region::Boot));
  EXPECT_THROW(dt.add_dt_memory(), Halted);
  EXPECT_NE(console.out().find("region overlap"), std::string::npos);
}

// The Raspberry Pi 4's memory node leaves the size for the firmware to fill
// in; a bank of size 0 fails the region check.
TEST_F(DtDiscovery, MemoryOfSizeZeroStopsTheBoot)
{
  adopt(Dtb::fixture("rpi4"));
  EXPECT_THROW(dt.add_dt_memory(), Halted);
  EXPECT_NE(console.out().find("Assertion `size > 0' failed.\nAssertion\n"), std::string::npos);
}

TEST_F(DtDiscovery, ReleaseAddresses)
{
  struct Case
  {
    const char *fixture;
    std::uint64_t address;
    std::string messages;
  } cases[] = {
    {"cpus_same", 0xfff0, ""},
    // The first processor's address; every other one differs.
    {"rpi3", 0xd8,
     std::string("DT[cpu@1]: ") + sorry + "DT[cpu@2]: " + sorry + "DT[cpu@3]: " + sorry},
    {"cpus_psci_first", no_release_address, ""},
    // One cell; a later processor without an address counts as differing.
    {"cpus_one_cell", 0xfff8, std::string("DT[cpu@2]: ") + sorry},
    // Three cells: the first one is shifted out.
    {"cpus_three_cells", 0x1000000e0, "DT: Cell size 12 larger than provided storage type 8!\n"},
    {"discovery", no_release_address, ""},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.fixture);
      adopt(Dtb::fixture(c.fixture));
      EXPECT_EQ(dt.find_cpu_release_address(), c.address);
      EXPECT_EQ(console.out(), c.messages);
      console.uart.clear();
    }
}

TEST_F(DtDiscovery, RealRaspberryPi3Tree)
{
  adopt(Dtb::board("bcm2837-rpi-3-b.dtb"));
  dt.add_dt_memory();
  EXPECT_EQ(entries(ram), (std::vector<std::string>{"0-3fffffff .ram Ram"}));
  // Its only reserved-memory child is a pool without "reg"; the header's
  // reservation block holds the spin-table page.
  EXPECT_EQ(entries(regions), (std::vector<std::string>{"0-fff .memreserve Arch", dtb_entry()}));
  EXPECT_EQ(console.out(), "");

  EXPECT_EQ(dt.find_cpu_release_address(), 0xd8u);
  EXPECT_EQ(console.out(),
            std::string("DT[cpu@1]: ") + sorry + "DT[cpu@2]: " + sorry + "DT[cpu@3]: " + sorry);
}

TEST_F(DtDiscovery, RealRaspberryPi4Tree)
{
  adopt(Dtb::board("bcm2711-rpi-4-b.dtb"));
  EXPECT_EQ(dt.find_cpu_release_address(), 0xd8u);
  EXPECT_EQ(console.out(),
            std::string("DT[cpu@1]: ") + sorry + "DT[cpu@2]: " + sorry + "DT[cpu@3]: " + sorry);
  console.uart.clear();

  EXPECT_THROW(dt.add_dt_memory(), Halted);
  EXPECT_NE(console.out().find("Assertion `size > 0' failed."), std::string::npos);
}

}
