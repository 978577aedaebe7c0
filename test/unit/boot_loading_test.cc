// The loading half of the boot driver: presetting free RAM, and the whole
// boot from the command line to the hand-over on the simulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include "hostlib/bare_image.h"
#include "modules/boot_modules.h"
#include "test/support/console_capture.h"
#include "test/support/elf_builder.h"
#include "memory/firmware_memory.h"
#include "formats/le.h"
#include "test/support/listed_firmware_memory.h"
#include "test/support/module_rig.h"
#include "hostlib/pe_image.h"
#include "memory/phys.h"
#include "memory/region.h"
#include "sim/sim_board.h"
#include "sim/sim_memory.h"
#include "boot/startup.h"
#include "test/support/test_kernel.h"

namespace {

// ---- presetting free RAM ------------------------------------------------------

class Preset_test : public ::testing::Test
{
protected:
  // The lists `ram` and `regions` are globals, so each test hands them its own storage before
  // adding entries. The constructor body may use `memory`, which is built before it runs.
  Preset_test()
  {
    ram.init(ram_store, ram_list_capacity, "RAM");
    regions.init(region_store, regions_list_capacity, "regions");
    // 0x11 differs from every byte the tests preset with, so a byte still holding it was not
    // written. The painted 128 KiB reach past the highest RAM address the tests declare, 0xffff,
    // so that a write beyond the bank shows as well.
    std::memset(memory.at(0), 0x11, 0x20000);
  }

  // Addresses in [first, last] whose byte is not `value`.
  std::size_t not_holding(std::uint64_t first, std::uint64_t last, std::uint8_t value)
  {
    // Counts the mismatches instead of stopping at the first, so a failure shows how much memory
    // is wrong. Zero means the whole range holds `value`; asking for 0x11 checks that the range
    // was left alone.
    std::size_t n = 0;
    for (std::uint64_t a = first; a <= last; ++a)
      n += *memory.at(a) != value;
    return n;
  }

  Sim_memory memory{1ull << 20};
  Console_capture console;
  // The backing arrays live in the fixture because the global lists keep working in them for as
  // long as the test runs.
  Region ram_store[ram_list_capacity];
  Region region_store[regions_list_capacity];
};

TEST_F(Preset_test, FillsWhatNoRegionCoversAndLeavesRegionsAlone)
{
  // Both ends of a region are inclusive. The kernel at 0x4000 to 0x4fff therefore splits the bank
  // into 0 to 0x3fff and 0x5000 to 0xffff, and the bytes next to it on either side must be filled.
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  regions.add(Region(0x4000, 0x4fff, "kernel", Region::Kern));
  preset_free_ram(0xaa);

  EXPECT_EQ(console.out(), "Presetting memory                0 -             3fff to '0xaa'\n"
                           "Presetting memory             5000 -             ffff to '0xaa'\n");
  EXPECT_EQ(not_holding(0, 0x3fff, 0xaa), 0u);
  EXPECT_EQ(not_holding(0x4000, 0x4fff, 0x11), 0u);
  EXPECT_EQ(not_holding(0x5000, 0xffff, 0xaa), 0u);
  EXPECT_EQ(not_holding(0x10000, 0x1ffff, 0x11), 0u); // not RAM
}

TEST_F(Preset_test, RegionsAtTheBankEdgesAndAcrossBanks)
{
  // The first bank loses its start to `spin` and everything from 0x3000 to `across`, which leaves
  // 0x1000 to 0x2fff. `across` spans the hole between the banks and takes the second bank up to
  // 0x8fff; `top` takes its end, which leaves 0x9000 to 0xafff. No empty range may be announced at
  // the edges.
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
  // Pins the order the test depends on: the inner region stands first although it begins higher.
  // Filling up to the first entry's start would write 0 to 0x4fff and so destroy 0x2000 to 0x4fff
  // of `.bootstrap`.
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
  // The object takes effect by existing; nothing passes it on. What may be filled is the overlap
  // of its ranges with the RAM, less the regions: 0x6000 to 0x8fff loses `task` and ends at
  // 0x7fff, and the last range is cut at the bank's end, 0xffff.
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
  // With inclusive ends, an end one below the begin is how an empty range would look. It is
  // refused too, so callers must drop empty gaps before they call.
  EXPECT_THROW(verbose_memset(0x2000, 0x1fff, 0), Halted);
  EXPECT_NE(console.out().find(": void verbose_memset(long unsigned int, long unsigned int, "
                               "zq_uint8_t): Assertion `begin <= end' failed.\n"),
            std::string::npos);
  // The file name is looked for separately from the function and the condition, so whatever the
  // message prints between them is not compared.
  EXPECT_NE(console.out().find("pkg/bootstrap/server/src/startup:"), std::string::npos);
}

// ---- the whole boot on the simulated Raspberry Pi 3 ---------------------------

using Kip = zq_kernel_info_t;
using Record = zq_kernel_options_t;

// The pager is loaded where it is linked, so the info page must carry this address unchanged. The
// root task's entry lies 0x100 above its link base of 0, so after the move its load base is the
// reported entry minus 0x100.
constexpr std::uint64_t pager_entry = 0x800000;
constexpr std::uint64_t task_linked_entry = 0x100;
// Each option has a visible effect in the tests below: `-kmemsize=64` lands in the options record,
// and `-utest_opts=abc` is written into a string of the kernel info page.
const char kernel_cmdline[] = "ombrel -nokdx -kmemsize=64 -utest_opts=abc";

// A root pager at fixed addresses, with memory its file does not fill.
std::vector<std::uint8_t> root_pager_elf()
{
  Elf_spec e;
  e.entry = pager_entry;
  e.segments = {Elf_segment{1, 5, 0x800000, 0, pattern_bytes(0x1200, 3), 0, 0x1000},
                Elf_segment{1, 6, 0x802000, 0, pattern_bytes(0x100, 9), 0x3000, 0x1000}};
  return build_elf(e);
}

// A position-independent root task linked at 0, where the board keeps its
// spin table: it must move.
std::vector<std::uint8_t> root_task_elf(bool dynamic = true)
{
  // In ELF, type 3 is a shared object, which may be loaded at another address, and type 2 is an
  // executable bound to its addresses. The segment of type 2 added below is the dynamic section
  // that goes with the first kind.
  Elf_spec e;
  e.type = dynamic ? 3 : 2;
  e.entry = task_linked_entry;
  e.segments = {Elf_segment{1, 5, 0, 0, pattern_bytes(0x800, 5), 0, 0x1000},
                Elf_segment{1, 6, 0x1000, 0, pattern_bytes(0x80, 11), 0x2000, 0x1000}};
  if (dynamic)
    e.segments.push_back(Elf_segment{2, 6, 0x1000, 0, {}, 0x40, 8});
  return build_elf(e);
}

Kip_spec kernel_page()
{
  // The eight X are room for the value of `-utest_opts`. A shorter value overwrites the front and
  // leaves the rest: `abc` gives `abcXXXXX`.
  Kip_spec spec;
  spec.strings = {"test kernel", "utest_opts=XXXXXXXX"};
  return spec;
}

// The bytes have no terminating zero, so a module made from them is exactly as long as its text.
std::vector<std::uint8_t> text_bytes(std::string const &s) { return {s.begin(), s.end()}; }

// Boots a packed image from start to hand-over and then reads the results out of the board's
// memory. A test may edit `modules` before calling `boot()`; the readers below need a board and so
// work only after it.
class Whole_boot : public ::testing::Test
{
protected:
  Whole_boot()
  {
    Test_kernel_spec spec;
    spec.kips = {kernel_page()};
    kernel = build_test_kernel(spec);
    // The tests rely on these positions: index 0 is the kernel, 1 the root pager, 2 the root task,
    // and the plain data modules start at 3. Insert new entries at the end or adapt the tests.
    modules = {
      {1, "ombrel", kernel_cmdline, kernel.file, {}, {}, {}},
      {2, "anchor", "anchor", root_pager_elf(), {}, {}, {}},
      {3, "roottask", "roottask rom/config", root_task_elf(), {}, {}, {}},
      {0, "rom/config", "rom/config", text_bytes("config line 1\nconfig line 2\n"), {}, {}, {}},
      {0, "rom/small", "rom/small -x", std::vector<std::uint8_t>(0x80, 'Q'), {}, {}, {}},
    };
  }

  Sim_board::Outcome boot(std::string cmdline = "")
  {
    // Every call gets a fresh board, so a test can boot several times without seeing memory or
    // serial output of an earlier round. Pointers obtained from `at()` before the call are no
    // longer valid.
    board = std::make_unique<Sim_board>(Sim_board_config{});
    Pack_input input;
    input.bootstrap_cmdline = std::move(cmdline);
    input.modules = modules;
    board->load_image(pack_image(make_bare_image(), input));
    return board->boot();
  }

  unsigned char *at(std::uint64_t phys) { return board->memory().at(phys); }
  std::uint64_t u64(std::uint64_t phys) { return Le::load<std::uint64_t>(at(phys)); }
  std::uint32_t u32(std::uint64_t phys) { return Le::load<std::uint32_t>(at(phys)); }
  // The kernel's segments stay where they are linked, so the addresses the builder recorded are
  // also the ones to read after the boot.
  std::uint64_t kip() { return kernel.kip_at[0]; }
  std::uint64_t options() { return kernel.options_at[0]; }
  std::string serial() const { return board->serial_lines(); }

  // Follows the chain the kernel would follow: the info page's user pointer leads to the module
  // list, whose word at 0x10 holds the address of an array of 32-byte records. Record 2, for
  // example, starts 64 bytes into it. The index is not checked against the count at 0x18.
  zqutil_zqmod record(unsigned i)
  {
    zqutil_zqmod r;
    std::memcpy(&r, at(u64(u64(kip() + offsetof(Kip, user_pointer)) + 0x10) + 32 * i), sizeof r);
    return r;
  }

  Test_kernel kernel;
  std::vector<Module_spec> modules;
  std::unique_ptr<Sim_board> board;
};

TEST_F(Whole_boot, EndsInTheKernelAfterTheRegionDump)
{
  ASSERT_EQ(boot(), Sim_board::Outcome::Kernel_entered) << serial();
  EXPECT_EQ(board->kernel_entry(), kernel.entry);
  std::string const out = serial();
  // Searches from the back because the list may be printed more than once; what counts is the last
  // dump before the kernel starts.
  std::size_t const dump = out.rfind("Regions of list 'regions'\n");
  ASSERT_NE(dump, std::string::npos) << out;
  std::size_t const start = out.find("  Starting kernel ombrel at 00200040\n", dump);
  ASSERT_NE(start, std::string::npos) << out;
  // The start line must be the very end of the output: nothing may be printed once the kernel has
  // been announced.
  EXPECT_EQ(out.size(), start + std::strlen("  Starting kernel ombrel at 00200040\n"));
  // The bootstrapper's own region is released before the dump.
  EXPECT_EQ(out.find("bootstrap\n", dump), std::string::npos) << out.substr(dump);
}

TEST_F(Whole_boot, ModuleListHoldsEveryModuleIntactInOrder)
{
  ASSERT_EQ(boot(), Sim_board::Outcome::Kernel_entered) << serial();
  std::uint64_t const mbi = u64(kip() + offsetof(Kip, user_pointer));
  // Asserted before the loop, since with a smaller count `record()` would read beyond the array.
  // Likewise the size is asserted before the contents are compared, as `end` is exclusive and
  // gives the length of the comparison.
  ASSERT_EQ(u32(mbi + 0x18), modules.size());
  for (unsigned i = 0; i < modules.size(); ++i)
    {
      zqutil_zqmod r = record(i);
      EXPECT_EQ(r.flags, modules[i].kind) << i;
      ASSERT_EQ(r.end - r.start, modules[i].contents.size()) << i;
      EXPECT_EQ(0, std::memcmp(at(r.start), modules[i].contents.data(), r.end - r.start)) << i;
      EXPECT_STREQ(reinterpret_cast<const char *>(at(r.cmdline)), modules[i].cmdline.c_str());
    }
}

TEST_F(Whole_boot, InfoPageCarriesEntriesModuleListAndTheBoard)
{
  ASSERT_EQ(boot(), Sim_board::Outcome::Kernel_entered) << serial();
  EXPECT_EQ(u64(kip() + offsetof(Kip, root_pager_entry)), pager_entry);
  // The root task moved: its entry moved with it, its first segment lies there.
  std::uint64_t const task_entry = u64(kip() + offsetof(Kip, root_task_entry));
  // Had the task stayed at its link address, the entry would still be 0x100 and the base 0, which
  // the next check refuses. As it is linked at 0, the base is also the offset that the loading
  // message prints.
  std::uint64_t const task_base = task_entry - task_linked_entry;
  EXPECT_NE(task_base, 0u);
  EXPECT_EQ(0, std::memcmp(at(task_base), pattern_bytes(0x800, 5).data(), 0x800));
  char offset_text[64];
  std::snprintf(offset_text, sizeof offset_text, "  Loading roottask (offset +0x%llx)\n",
                static_cast<unsigned long long>(task_base));
  EXPECT_NE(serial().find(offset_text), std::string::npos) << serial();

  // Compares all 16 bytes, not just the string, so leftovers behind the name in the field would be
  // noticed.
  EXPECT_EQ(
    0, std::memcmp(at(kip() + offsetof(Kip, platform_name)), "rpi\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(u64(kip() + offsetof(Kip, cpu_area)), board->cpu().read(Sysreg::MIDR_EL1));
  // The fixed value keeps the check above from passing when both sides are merely zero.
  EXPECT_EQ(u64(kip() + offsetof(Kip, cpu_area)), 0x410fd034u);
  // The version strings start at 0x300 of the page, one after the other. `sizeof` counts the
  // terminating zero of the first, so the sum is the start of the second.
  EXPECT_STREQ(reinterpret_cast<const char *>(at(kip() + 0x300 + sizeof "test kernel")),
               "utest_opts=abcXXXXX");
}

// The descriptors are written before the bootstrapper releases its own
// region; that region is never described, so they match the final lists.
TEST_F(Whole_boot, DescriptorsMatchTheFinalLists)
{
  ASSERT_EQ(boot(), Sim_board::Outcome::Kernel_entered) << serial();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  // RAM is rounded inwards to 1 KiB, so that no byte is promised that does not exist: a bank from
  // 0x401 to 0xbfe is described as 0x800 to 0x7ff, that is, as nothing. The low bits freed by the
  // rounding carry the type, here 1.
  for (Region const &r : ram)
    expected.push_back({((r.begin() + 0x3ff) & ~0x3ffull) | 1, ((r.end() + 1) & ~0x3ffull) - 1});
  for (Region const &r : regions)
    {
      // Regions of a type not listed here have no descriptor; `continue` moves on to the next
      // region without adding an expectation.
      std::uint64_t type = 0;
      switch (r.type())
        {
        case Region::Kern: type = 2; break;
        case Region::Anchor: type = 3; break;
        case Region::Root: type = 14; break;
        case Region::Arch: type = 15; break;
        case Region::Info: type = 13; break;
        default: continue;
        }
      // Types from 13 up also carry the low four bits of the sub-type in bits 4 to 7: type 14 with
      // sub-type 2 gives 0x2e. For lower types these bits stay zero.
      std::uint64_t sub = type >= 13 ? (r.sub_type() & 0xfu) << 4 : 0;
      // Taken memory is rounded outwards, the opposite of RAM, so that the kernel does not hand
      // out a partly used block: 0x1234 to 0x1500 becomes 0x1000 to 0x17ff. The region's flag goes
      // into bit 8.
      expected.push_back(
        {(r.begin() & ~0x3ffull) | (std::uint64_t(r.flag()) << 8) | sub | type, r.end() | 0x3ff});
    }
  // The offset counts from the start of the info page. Each descriptor is 16 bytes: the start with
  // the type bits, then the inclusive end.
  std::uint64_t const md = kip() + u32(kip() + offsetof(Kip, descriptor_offset));
  for (std::size_t i = 0; i < expected.size(); ++i)
    {
      EXPECT_EQ(u64(md + 16 * i), expected[i].first) << i;
      EXPECT_EQ(u64(md + 16 * i + 8), expected[i].second) << i;
    }
  EXPECT_EQ(u64(md + 16 * expected.size()), 0xa5a5a5a5a5a5a5a5ull); // left alone
}

TEST_F(Whole_boot, OptionsRecordCarriesTheKernelLineAndTheSerialPort)
{
  ASSERT_EQ(boot(), Sim_board::Outcome::Kernel_entered) << serial();
  // The node tests, whose kernel line has just `-nokdx` and which run on another platform, expect
  // 0x20 alone; the other bits come from this line and this board.
  EXPECT_EQ(u32(options() + offsetof(Record, flags)), 0x20u | 0x20000 | 0x300000 | 0x400000);
  EXPECT_EQ(u32(options() + offsetof(Record, kmemsize)), 64u);
  EXPECT_EQ(u64(options() + offsetof(Record, serial)), 0u);
  EXPECT_EQ(u32(options() + offsetof(Record, serial.clock)), 31250000u);
  EXPECT_EQ(u32(options() + offsetof(Record, serial.baud)), 115200u);
  EXPECT_EQ(Le::load<std::uint16_t>(at(options() + offsetof(Record, serial.irq))), 29u);
  EXPECT_EQ(*at(options() + offsetof(Record, serial.reg_shift)), 2u);
  EXPECT_EQ(*at(options() + offsetof(Record, serial.access)), 2u);
  EXPECT_EQ(u64(options() + offsetof(Record, serial.base)), 0x3f215040u);
  EXPECT_EQ(u64(options() + offsetof(Record, cpu_release_address)), 0u);
  // What the bootstrapper does not own stays as the kernel's image has it.
  std::vector<std::uint8_t> const pristine = make_options(Options_spec{});
  // The reference is a record built from the default spec, as the test kernel's own is. Everything
  // from `kdx_cmd` to the end must match it byte for byte.
  for (std::size_t i = offsetof(Record, kdx_cmd); i < sizeof(zq_kernel_options_t); ++i)
    EXPECT_EQ(*at(options() + i), pristine[i]) << i;
}

TEST_F(Whole_boot, RootTaskWithoutRootPagerBootsWithAWarning)
{
  // Drops the root pager, which stands at index 1. The boot must go on, load the root task and
  // report 0 as the pager's entry.
  modules.erase(modules.begin() + 1);
  ASSERT_EQ(boot(), Sim_board::Outcome::Kernel_entered) << serial();
  EXPECT_NE(serial().find("  WARNING: No anchor module for node 0 -- setup might not boot!\n"
                          "  Loading roottask"),
            std::string::npos)
    << serial();
  EXPECT_NE(serial().find("  Anchor config    node: 0   ip:00000000\n"), std::string::npos);
  EXPECT_EQ(u64(kip() + offsetof(Kip, root_pager_entry)), 0u);
}

TEST_F(Whole_boot, PresettingFillsFreeRamAndSparesEverythingTaken)
{
  // The fill value is cut to its low byte: 0x1a5 presets with 0xa5. The second option limits the
  // RAM to the first 48 MiB, which is the range swept below.
  ASSERT_EQ(boot("-presetmem=0x1a5 -mem=48M@0"), Sim_board::Outcome::Kernel_entered) << serial();
  EXPECT_NE(serial().find("Presetting memory "), std::string::npos);
  EXPECT_NE(serial().find(" to '0xa5'\n"), std::string::npos);
  // The bootstrapper lies outside this RAM, so what was taken at the
  // presetting is what the final list holds; every gap between its entries
  // holds the byte.
  std::vector<Region> taken(regions.begin(), regions.end());
  // The list need not be in address order, and the sweep for gaps needs it to be.
  std::sort(taken.begin(), taken.end(),
            [](Region const &a, Region const &b) { return a.begin() < b.begin(); });
  std::uint64_t from = 0, unset = 0;
  // Adds the bytes between `from` and `to` that do not hold the preset value. `from` does not move
  // back, so a region inside an earlier one opens no false gap: after 0x2000 to 0x7fff, one at
  // 0x5000 leaves it at 0x8000.
  auto check_gap = [&](std::uint64_t to) { // [from, to)
    if (from < to)
      unset += (to - from) - std::count(at(from), at(to), 0xa5);
    from = std::max(from, to);
  };
  for (Region const &r : taken)
    {
      // Regions may lie above the 48 MiB, where nothing is preset; clamping ends the sweep at the
      // top of the RAM.
      check_gap(std::min<std::uint64_t>(r.begin(), 48ull << 20));
      from = std::max(from, r.end() + 1);
    }
  check_gap(48ull << 20);
  EXPECT_EQ(unset, 0u);
  // The data modules are regions: intact. The ELF files were released when
  // loaded and are free memory now.
  for (unsigned i = 3; i < modules.size(); ++i)
    {
      zqutil_zqmod r = record(i);
      EXPECT_EQ(0, std::memcmp(at(r.start), modules[i].contents.data(), r.end - r.start)) << i;
    }
  // The info page lies inside the kernel's region, so its magic must have survived the filling.
  EXPECT_EQ(u32(kip() + offsetof(Kip, magic)), ZQ_KIP_MAGIC);
}

TEST_F(Whole_boot, MissingKernelOrInfoPageStops)
{
  struct Case
  {
    std::vector<Module_spec> modules;
    const char *message;
  };
  // The only info page is for node 1, so the boot finds a valid page but none for node 0, the node
  // it runs on.
  Test_kernel_spec other_node;
  other_node.kips = {kernel_page()};
  other_node.kips[0].node = 1;
  // The variants are copied out first, because the loop overwrites the fixture's `modules` that
  // they are made from.
  std::vector<Module_spec> no_kernel(modules.begin() + 1, modules.end());
  std::vector<Module_spec> no_page = modules;
  no_page[0].contents = build_test_kernel(other_node).file;
  for (Case const &c :
       {Case{no_kernel, "No kernel module available\n"}, Case{no_page, "No KIP found!\n"}})
    {
      modules = c.modules;
      ASSERT_EQ(boot(), Sim_board::Outcome::Reset) << c.message;
      EXPECT_NE(serial().find(c.message), std::string::npos) << serial();
    }
}

TEST_F(Whole_boot, MoreThan128RecordsStopBeforeAnythingIsLoaded)
{
  // With the fixture's five modules this makes 133 records, above the limit of 128.
  for (unsigned i = 0; i < 128; ++i)
    modules.push_back({0, "m", "m", {std::uint8_t(i)}, {}, {}, {}});
  ASSERT_EQ(boot(), Sim_board::Outcome::Reset);
  EXPECT_NE(serial().find("pkg/bootstrap/server/src/startup:"), std::string::npos);
  EXPECT_NE(serial().find(": void startup(const char*): Assertion `mbi->mods_count <= 128' "
                          "failed.\nAssertion\n"),
            std::string::npos)
    << serial();
  EXPECT_EQ(serial().find("  Loading "), std::string::npos);
}

// ---- nodes, on a platform that reports several --------------------------------

struct Entered
{
  // Thrown in place of the jump into the kernel. It unwinds out of the loading steps, which do not
  // expect the call to return, and lets the test tell a completed boot from a reset.
  std::uint64_t entry;
};

// The counts are plain members read at each call, so a test can change them after the fixture is
// built and before `run()`.
class Node_platform : public Test_platform
{
public:
  std::uint32_t num_nodes() const override { return nodes; }
  std::uint32_t current_node() const override { return current; }

  std::uint32_t nodes = 2;
  std::uint32_t current = 0;
};

class Node_boot : public ::testing::Test
{
protected:
  Node_boot()
  {
    rig.console.cpu.on_call = [](std::uint64_t entry) { throw Entered{entry}; };
    plat = &board;
  }
  // The global pointer refers to a member of this fixture and must be cleared before that member
  // is gone.
  ~Node_boot() override { plat = nullptr; }

  // Packs the kernel and, with `node_modules`, a root pager and a root task
  // for nodes 0 and 1, then runs the loading half.
  void run(Test_kernel const &kernel, bool node_modules = true)
  {
    // Does not return normally in the tests here: it ends in `Entered` when the kernel would
    // start, or in `Board_reset` when the boot stops.
    Pack_input input;
    input.modules = {{1, "ombrel", "ombrel -nokdx", kernel.file, {}, {}, {}}};
    for (unsigned n = 0; node_modules && n < 2; ++n)
      {
        std::string const node = std::to_string(n);
        Elf_spec pager;
        // Every program gets its own fixed place: node 0 has its pager at 0x800000 and its task at
        // 0x840000, node 1 has them at 0x900000 and 0x940000. The tests compute the expected
        // entries with the same steps.
        pager.entry = 0x800000 + 0x100000 * n;
        pager.segments = {Elf_segment{1, 5, pager.entry, 0, pattern_bytes(0x100), 0, 0x1000}};
        input.modules.push_back(
          {2, "anchor" + node, "anchor" + node, build_elf(pager), node, {}, {}});
        Elf_spec task = pager;
        task.entry = pager.entry + 0x40000;
        // The segment has to move together with the entry; otherwise the task would lie on top of
        // its node's pager and be entered outside its own code.
        task.segments[0].phys = task.entry;
        input.modules.push_back({3, "task" + node, "task" + node, build_elf(task), node, {}, {}});
      }
    rig.pack(input);
    // `plat` must point to this board when the loading steps run, whatever packing did with it.
    plat = &board;
    Boot_state state;
    loading_steps(state);
  }

  Module_rig rig;
  Node_platform board;
};

// With an options segment the records stand one after the other; without
// one each record follows its node's info page.
class Node_records : public Node_boot, public ::testing::WithParamInterface<bool>
{};

TEST_P(Node_records, EveryNodeWithAPageGetsItsOwnEntriesAndOptions)
{
  bool const options_header = GetParam();
  Test_kernel_spec spec;
  spec.kips = {kernel_page(), Kip_spec{}};
  spec.kips[1].node = 1;
  // Node 1's page brings no version strings of its own, so that those found in it after the boot
  // must have been copied from node 0's page.
  spec.kips[1].strings = {};
  spec.options = {Options_spec{}, Options_spec{}};
  spec.options[1].node = 1;
  spec.options_header = options_header;
  Test_kernel kernel = build_test_kernel(spec);
  EXPECT_THROW(run(kernel), Entered);

  for (unsigned n = 0; n < 2; ++n)
    {
      unsigned char *page = rig.memory.at(kernel.kip_at[n]);
      EXPECT_EQ(Le::load<std::uint64_t>(page + offsetof(Kip, root_pager_entry)),
                0x800000u + 0x100000 * n);
      EXPECT_EQ(Le::load<std::uint64_t>(page + offsetof(Kip, root_task_entry)),
                0x840000u + 0x100000 * n);
      EXPECT_EQ(
        Le::load<std::uint32_t>(rig.memory.at(kernel.options_at[n]) + offsetof(Record, flags)),
        0x20u);
    }
  // The second page has the first's version strings, the placeholder untouched.
  EXPECT_STREQ(reinterpret_cast<const char *>(rig.memory.at(kernel.kip_at[1] + 0x300 + 12)),
               "utest_opts=XXXXXXXX");
  // The message depends on the layout: with an options segment the node's record is reported by
  // itself, and without one the node's info page is reported.
  EXPECT_NE(rig.console.out().find(options_header ? "  found node 1 kernel options (via ELF)"
                                                  : "  found node 1 kernel info page (via ELF)"),
            std::string::npos)
    << rig.console.out();
}

INSTANTIATE_TEST_SUITE_P(OptionsSegment, Node_records, ::testing::Bool());

TEST_F(Node_boot, NodeWithoutPageIsPassedOverSilently)
{
  // The default kernel has no page for node 1, although `run()` packs a pager and a task for it.
  // These must be skipped without a message, and the boot must still reach the kernel.
  Test_kernel kernel = build_test_kernel(Test_kernel_spec{});
  EXPECT_THROW(run(kernel), Entered);
  std::string const out = rig.console.out();
  EXPECT_EQ(out.find("Loading task1"), std::string::npos) << out;
  EXPECT_EQ(out.find("node: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("  Starting kernel ombrel at 00200040\n"), std::string::npos) << out;
}

TEST_F(Node_boot, CurrentNodeOtherThanTheFirstFailsTheAssertion)
{
  // Two nodes are reported and the first is 0, so running on node 1 breaks the condition. The
  // kernel alone is packed, as the boot has to stop before it would need the other modules.
  board.current = 1;
  EXPECT_THROW(run(build_test_kernel(Test_kernel_spec{}), false), Board_reset);
  EXPECT_NE(rig.console.out().find(": void startup(const char*): Assertion "
                                   "`plat->current_node() == first_node' failed.\n"),
            std::string::npos)
    << rig.console.out();
}

// The per-node offsets are fixed arrays: a larger count stops before any scan.
TEST_F(Node_boot, MoreNodesThanTheOffsetArraysHoldStop)
{
  // One more than the 256 the arrays hold, to test the limit itself. The missing scan message
  // shows that the check comes before the arrays are used.
  board.nodes = 257;
  EXPECT_THROW(run(build_test_kernel(Test_kernel_spec{}), false), Board_reset);
  EXPECT_NE(rig.console.out().find("Too many nodes: 257, at most 256 supported\n"),
            std::string::npos)
    << rig.console.out();
  EXPECT_EQ(rig.console.out().find("  Scanning "), std::string::npos);
}

}
