// Whole Raspberry Pi 5 boots on the simulated board: the device tree the
// firmware hands over gives the RAM, the reserved areas, the ".fdt" module
// for the root task and the processors' release address.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include "hostlib/bare_image.h"
#include "test/unit/dt_fixtures.h"
#include "test/support/elf_builder.h"
#include "formats/le.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"
#include "sim/sim_board.h"
#include "test/support/test_kernel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Module_spec module(unsigned kind, std::string const &name, Bytes contents)
{
  Module_spec m;
  m.kind = kind;
  m.name = name;
  m.cmdline = name;
  m.contents = std::move(contents);
  return m;
}

Bytes program(std::uint64_t base)
{
  Elf_spec elf;
  elf.entry = base;
  elf.segments.push_back(Elf_segment{1, 5, base, 0, pattern_bytes(0x800), 0, 0x1000});
  return build_elf(elf);
}

struct Rpi5Boot : ::testing::Test
{
  Test_kernel kernel = build_test_kernel(Test_kernel_spec{});
  Dtb tree = Dtb::fixture("rpi5_board");

  Bytes image(std::string const &cmdline = "")
  {
    Pack_input in;
    in.bootstrap_cmdline = cmdline;
    in.modules
      = {module(1, "ombrel -nokdx", kernel.file), module(2, "anchor", program(0x800000)),
         module(3, "roottask", program(0x900000)), module(0, "rom/config", Bytes(100, 'c'))};
    return pack_image(make_bare_image(), in);
  }

  Sim_board_config pi5(Bytes dtb)
  {
    Sim_board_config c;
    c.model = Board_model::Rpi5;
    c.dtb = std::move(dtb);
    return c;
  }

  Bytes tree_bytes() { return Bytes(tree.bytes(), tree.bytes() + tree.size); }

  static zqutil_zqmod record(Sim_board &board, std::uint64_t mbi, unsigned i)
  {
    auto info = board.memory().at<zqutil_zqmod_info>(mbi);
    return Le::load<zqutil_zqmod>(board.memory().at(info->mods_addr + sizeof(zqutil_zqmod) * i));
  }

  static std::uint64_t release_address(Sim_board &board, std::uint64_t options)
  {
    return Le::load<std::uint64_t>(
      board.memory().at(options + offsetof(zq_kernel_options_t, cpu_release_address)));
  }
};

// The tree Debian's kernel ships for the Pi 5 (the one its SD card carries),
// as the firmware hands it over with the memory node it has in the file,
// under the card's firmware: its RAM, the secure firmware's area and the
// tree reserved, the tree handed on as ".fdt", the processors (PSCI) given
// no release address.
TEST_F(Rpi5Boot, DebiansOwnTreeOfTheBoard)
{
  Dtb debian = Dtb::board_6_12("bcm2712-rpi-5-b.dtb");
  Sim_board board(pi5(Bytes(debian.bytes(), debian.bytes() + debian.size)));
  board.load_image(image());
  ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  std::string log = board.serial_lines();
  EXPECT_EQ(board.firmware(), Firmware::U_boot_2025_01);
  EXPECT_NE(log.find("  RAM: 0000000000000000 - 0000000027ffffff: 655360kB\n"), std::string::npos)
    << log;
  EXPECT_NE(log.find("    [        0,     7ffff] {    80000} Arch   atf@0\n"), std::string::npos)
    << log;
  EXPECT_NE(log.find("Root   dtb\n"), std::string::npos) << log;

  std::uint64_t mbi = Le::load<std::uint64_t>(
    board.memory().at(kernel.kip_at[0] + offsetof(zq_kernel_info_t, user_pointer)));
  zqutil_zqmod fdt = record(board, mbi, 4);
  EXPECT_EQ(fdt.start, board.tree_range().start);
  EXPECT_EQ(fdt.end - fdt.start, debian.size);
  EXPECT_EQ(release_address(board, kernel.options_at[0]), 0u);
}

// Booted on each stepping's tree from Debian, the kernel is told the debug
// UART's interrupt that stepping has.
TEST_F(Rpi5Boot, TheKernelGetsTheDebugUartsInterruptOfTheSteppingsTree)
{
  std::pair<Dtb, std::uint16_t> trees[] = {{Dtb::board_6_12("bcm2712-rpi-5-b.dtb"), 153},
                                           {Dtb::board_d0(), 152}};
  for (auto &[tree, irq] : trees)
    {
      SCOPED_TRACE(irq);
      Sim_board board(pi5(tree.copy()));
      board.load_image(image());
      ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
      auto options = board.memory().at<zq_kernel_options_t>(kernel.options_at[0]);
      EXPECT_EQ(Le::load<std::uint16_t>(&options->serial.irq), irq);
    }
}

TEST_F(Rpi5Boot, TheTreeDescribesTheBoard)
{
  Sim_board board(pi5(tree_bytes()));
  std::uint64_t at = board.tree_range().start;
  board.load_image(image());
  ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  std::string log = board.serial_lines();

  // RAM from the tree's memory node, both of its entries.
  EXPECT_NE(log.find("  RAM: 0000000000000000 - 000000003fbfffff: 1044480kB\n"
                     "  RAM: 0000000040000000 - 00000000ffffffff: 3145728kB\n"
                     "  Total RAM: 4092MB\n"),
            std::string::npos)
    << log;
  // The secure firmware's area and the tree itself stay taken.
  EXPECT_NE(log.find("    [        0,     7ffff] {    80000} Arch   atf@0\n"), std::string::npos)
    << log;
  char dtb_line[128];
  std::snprintf(dtb_line, sizeof dtb_line, "    [ %8llx,  %8llx] {%9llx} Root   dtb\n",
                (unsigned long long)at, (unsigned long long)(at + tree.size - 1),
                (unsigned long long)tree.size);
  EXPECT_NE(log.find(dtb_line), std::string::npos) << log;

  // The ".fdt" record comes last in the module information block and covers
  // exactly the tree, which has not moved.
  std::uint64_t mbi = Le::load<std::uint64_t>(
    board.memory().at(kernel.kip_at[0] + offsetof(zq_kernel_info_t, user_pointer)));
  auto info = board.memory().at<zqutil_zqmod_info>(mbi);
  ASSERT_EQ(info->mods_count, 5u);
  zqutil_zqmod fdt = record(board, mbi, 4);
  EXPECT_EQ(fdt.flags, 0u);
  EXPECT_EQ(fdt.start, at);
  EXPECT_EQ(fdt.end, at + tree.size);
  EXPECT_STREQ(board.memory().at<const char>(fdt.cmdline), ".fdt");
  EXPECT_EQ(std::memcmp(board.memory().at(at), tree.bytes(), tree.size), 0);
  EXPECT_STREQ(board.memory().at<const char>(record(board, mbi, 3).cmdline), "rom/config");

  // The processors wait on the tree's spin table.
  EXPECT_EQ(release_address(board, kernel.options_at[0]), 0xd8u);
}

// The header's reservation block adds no way to stop the boot: an entry that
// runs past the top of the address space ends there, and what of an entry
// the loaded image or a linked image's segments need gives way to them. The
// rest stays reserved.
TEST_F(Rpi5Boot, TheReservationBlockGivesWayToWhatLiesAtAFixedPlace)
{
  constexpr std::uint64_t image_at = 0x20000000;
  struct Entry
  {
    std::uint64_t address, size;
  };
  Entry const entries[] = {
    {0xfffffffffffff000, 0x2000},  // past the top of the address space
    {image_at - 0x1000, 0x2000},   // the loaded image's first page and the one below
    {kernel.base + 0x800, 0x1000}, // inside the kernel's linked place
    {0x10000000, 0x1000},          // on its own
  };
  Bytes tree_with_block(tree.size + 256);
  ASSERT_EQ(fdt_open_into(tree.bytes(), tree_with_block.data(), int(tree_with_block.size())), 0);
  for (Entry const &e : entries)
    ASSERT_EQ(fdt_add_mem_rsv(tree_with_block.data(), e.address, e.size), 0);

  Sim_board_config config = pi5(tree_with_block);
  config.image_address = image_at;
  Sim_board board(config);
  board.load_image(image());
  ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  ASSERT_EQ(board.image_range().start, image_at);

  std::string const log = board.serial_lines();
  std::string const dump = log.substr(log.rfind("Regions of list 'regions'"));
  for (const char *line :
       {"    [ 1ffff000,  1fffffff] {     1000} Arch   memreserve\n",
        "    [ 10000000,  10000fff] {     1000} Arch   memreserve\n",
        "    [fffffffffffff000, ffffffffffffffff] {     1000} Arch   memreserve\n"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  // Nothing more of the block: the kernel and the image took their parts.
  std::size_t lines = 0;
  for (std::size_t at = dump.find("memreserve"); at != std::string::npos;
       at = dump.find("memreserve", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << dump;
}

// The real Raspberry Pi 5 tree's processors are started through PSCI: no
// release address, so the kernel gets the default. Its RAM (640 MiB) ends
// below the firmware's usual load address, so the image goes lower.
TEST_F(Rpi5Boot, PsciProcessorsGetTheDefaultReleaseAddress)
{
  Dtb psci = Dtb::fixture("rpi5");
  Sim_board_config config = pi5(Bytes(psci.bytes(), psci.bytes() + psci.size));
  config.dtb_address = 0x27ff0000;
  config.image_address = 0x20000000;
  Sim_board board(config);
  board.load_image(image());
  ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  EXPECT_NE(board.serial_lines().find("  RAM: 0000000000000000 - 0000000027ffffff"),
            std::string::npos);
  EXPECT_EQ(release_address(board, kernel.options_at[0]), 0u);
}

TEST_F(Rpi5Boot, WithoutATreeTheBootStops)
{
  Sim_board board(pi5({}));
  board.load_image(image());
  EXPECT_EQ(board.boot(), Sim_board::Outcome::Reset);
  EXPECT_NE(board.serial_lines().find("This platform needs a device tree, please provide one.\n"),
            std::string::npos)
    << board.serial_lines();
}

// With the RAM on the command line no tree is needed: no ".fdt" module, and
// the default release address.
TEST_F(Rpi5Boot, RamFromTheCommandLineNeedsNoTree)
{
  Sim_board board(pi5({}));
  board.load_image(image("-mem=1G@0"));
  ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  std::uint64_t mbi = Le::load<std::uint64_t>(
    board.memory().at(kernel.kip_at[0] + offsetof(zq_kernel_info_t, user_pointer)));
  EXPECT_EQ(board.memory().at<zqutil_zqmod_info>(mbi)->mods_count, 4u);
  EXPECT_EQ(release_address(board, kernel.options_at[0]), 0u);
}

// With the RAM on the command line the tree's other contents are not acted
// on, but the tree still goes to the root task as ".fdt": it stays reserved,
// even where the modules are placed, and arrives intact.
TEST_F(Rpi5Boot, RamFromTheCommandLineStillKeepsTheTree)
{
  Sim_board_config config = pi5(tree_bytes());
  config.dtb_address = 0x1100000; // right where the modules would go
  Sim_board board(config);
  board.load_image(image("-mem=1G@0"));
  ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  EXPECT_EQ(board.serial_lines().find("atf@0"), std::string::npos);

  std::uint64_t mbi = Le::load<std::uint64_t>(
    board.memory().at(kernel.kip_at[0] + offsetof(zq_kernel_info_t, user_pointer)));
  auto info = board.memory().at<zqutil_zqmod_info>(mbi);
  ASSERT_EQ(info->mods_count, 5u);
  zqutil_zqmod fdt = record(board, mbi, 4);
  EXPECT_EQ(fdt.start, config.dtb_address);
  EXPECT_EQ(fdt.end, config.dtb_address + tree.size);
  EXPECT_EQ(0, std::memcmp(board.memory().at(fdt.start), tree.bytes(), tree.size));
}

// A tree whose reservation block holds all but two bytes of the address
// space: every region the boot adds later is still kept (the regions list has
// no size limit), so the module block finds no room and the boot says so,
// rather than going on with the regions of its modules and of the block
// itself dropped.
TEST_F(Rpi5Boot, AReservationOfNearlyEverythingLeavesNoRoomAndDropsNothing)
{
  Bytes reserving = tree_bytes();
  reserving.resize(reserving.size() + 64);
  ASSERT_EQ(fdt_open_into(reserving.data(), reserving.data(), static_cast<int>(reserving.size())),
            0);
  ASSERT_EQ(fdt_add_mem_rsv(reserving.data(), 1, ~0ull - 1), 0);
  Sim_board board(pi5(reserving));
  board.load_image(image());
  EXPECT_EQ(board.boot(), Sim_board::Outcome::Reset);
  std::string const log = board.serial_lines();
  EXPECT_EQ(log.find("Dropping"), std::string::npos) << log;
  EXPECT_NE(log.find("fatal: could not allocate MBI memory: 4096 bytes\n"), std::string::npos)
    << log;
}

// A tree that fails the header check is refused at the start; the boot then
// stops as without one.
TEST_F(Rpi5Boot, ARefusedTreeCountsAsNone)
{
  Bytes damaged = tree_bytes();
  damaged[0] = 0;
  Sim_board board(pi5(damaged));
  board.load_image(image());
  EXPECT_EQ(board.boot(), Sim_board::Outcome::Reset);
  std::string log = board.serial_lines();
  std::size_t refused = log.find("DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n");
  std::size_t stopped = log.find("This platform needs a device tree, please provide one.\n");
  EXPECT_NE(refused, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(refused, stopped);
}

}
