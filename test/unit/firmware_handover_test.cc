// What the firmware leaves behind, handed on only when asked: "-reservefw"
// reserves the memory the firmware still uses, "-passfdt" hands its device
// tree to the root task on the Pi 3/4 as the Pi 5 board always does. Without
// the options the boot stays as it was.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "hostlib/bare_image.h"
#include "test/support/console_capture.h"
#include "test/unit/dt_fixtures.h"
#include "efi/efi_memory_map.h"
#include "test/support/elf_builder.h"
#include "memory/firmware_memory.h"
#include "formats/le.h"
#include "test/support/listed_firmware_memory.h"
#include "test/support/module_rig.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"
#include "memory/region.h"
#include "sim/sim_board.h"
#include "test/support/test_kernel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- reserving what the firmware uses ------------------------------------------

class Reserve_firmware : public ::testing::Test
{
protected:
  Reserve_firmware()
  {
    ram.init(ram_store, ram_list_capacity, "RAM");
    regions.init(region_store, regions_list_capacity, "regions");
  }

  Console_capture console;
  Region ram_store[ram_list_capacity];
  Region region_store[regions_list_capacity];
};

// Of each used stretch in the RAM, the bootstrapper's image and what a
// region holds already stay out; stretches outside the RAM are not looked at.
TEST_F(Reserve_firmware, ReservesUsedRamButTheImageAndWhatIsTaken)
{
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  ram.add(Region(0x20000, 0x2ffff, ".ram", Region::Ram));
  regions.add(Region(0, 0xfff, ".mpspin", Region::Arch));
  regions.add(Region(0xa000, 0xafff, ".dtb", Region::Root));
  Listed_firmware_memory firmware(
    {{0x1000, 0x5fff}, {0x9000, 0x9fff}, {0xc000, 0xefff}, {0x20000, ~0ull}});
  reserve_firmware_memory(Region(0x7000, 0x7fff));

  EXPECT_EQ(describe_regions(), "[0, fff] 5 0 .mpspin\n"
                                "[6000, 6fff] 5 0 .firmware\n"
                                "[8000, 8fff] 5 0 .firmware\n"
                                "[a000, afff] 4 0 .dtb\n"
                                "[b000, bfff] 5 0 .firmware\n"
                                "[f000, ffff] 5 0 .firmware\n");
  EXPECT_EQ(console.out(), "");
}

TEST_F(Reserve_firmware, WithoutAMemoryMapNothingIsReserved)
{
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  Efi_memory_map unknown;
  unknown.set_unknown();
  set_firmware_memory(&unknown);
  reserve_firmware_memory(Region(0x7000, 0x7fff));
  set_firmware_memory(nullptr);

  EXPECT_EQ(regions.count(), 0u);
  EXPECT_EQ(console.out(), "  WARNING: -reservefw: no firmware memory map, nothing is reserved\n");
}

// ---- whole boots on the simulated boards ----------------------------------------

Bytes program(std::uint64_t base)
{
  Elf_spec elf;
  elf.entry = base;
  elf.segments.push_back(Elf_segment{1, 5, base, 0, pattern_bytes(0x800), 0, 0x1000});
  return build_elf(elf);
}

Bytes bytes_of(Dtb &tree) { return Bytes(tree.bytes(), tree.bytes() + tree.size); }

class Firmware_handover : public ::testing::Test
{
protected:
  Sim_board::Outcome boot(std::string cmdline, Sim_board_config config = {})
  {
    board = std::make_unique<Sim_board>(std::move(config));
    Pack_input in;
    in.bootstrap_cmdline = std::move(cmdline);
    in.modules
      = {module_spec(1, "ombrel", kernel.file), module_spec(2, "anchor", program(0x800000)),
         module_spec(3, "roottask", program(0x900000)),
         module_spec(0, "rom/config", Bytes(0x3000, 'c'))};
    board->load_image(pack_image(make_bare_image(), in));
    return board->boot();
  }

  std::string log() const { return board->serial_lines(); }
  std::uint64_t u64(std::uint64_t phys)
  {
    return Le::load<std::uint64_t>(board->memory().at(phys));
  }
  std::uint64_t mbi() { return u64(kernel.kip_at[0] + offsetof(zq_kernel_info_t, user_pointer)); }
  std::uint32_t records() { return board->memory().at<zqutil_zqmod_info>(mbi())->mods_count; }
  zqutil_zqmod record(unsigned i)
  {
    return Le::load<zqutil_zqmod>(board->memory().at(
      board->memory().at<zqutil_zqmod_info>(mbi())->mods_addr + sizeof(zqutil_zqmod) * i));
  }

  // Whether the info page holds the descriptor [first, last] of the type.
  bool described(unsigned type, std::uint64_t first, std::uint64_t last)
  {
    std::uint64_t page = kernel.kip_at[0];
    std::uint64_t at = page
                       + Le::load<std::uint32_t>(
                         board->memory().at(page + offsetof(zq_kernel_info_t, descriptor_offset)));
    for (; at + 16 <= page + ZQ_KIP_PAGE_SIZE; at += 16)
      if (u64(at) == (first | type) && u64(at + 8) == last)
        return true;
    return false;
  }

  Test_kernel kernel = build_test_kernel(Test_kernel_spec{});
  std::unique_ptr<Sim_board> board;
};

// The Pi 4 by default has 4 GiB: a second bank above the one U-Boot knows.
Sim_board_config pi(Board_model model, Bytes tree = {})
{
  Sim_board_config c = default_board_config(model);
  c.dtb = std::move(tree);
  return c;
}

// U-Boot's area at the top of its bank and the pages of its tree are
// reserved and described to the kernel; the Pi 4's RAM above 1 GiB, which
// U-Boot does not describe, stays free.
TEST_F(Firmware_handover, ReserveFwReservesWhatUBootUses)
{
  Dtb tree = Dtb::fixture("rpi3");
  for (Board_model model : {Board_model::Rpi3, Board_model::Rpi4})
    {
      ASSERT_EQ(boot("-reservefw", pi(model, bytes_of(tree))), Sim_board::Outcome::Kernel_entered)
        << log();
      std::uint64_t const bank_end = board->firmware_ram().front().end;
      std::uint64_t const area
        = firmware_area_start(board->firmware(), model, board->firmware_ram().front());
      char area_line[96];
      std::snprintf(area_line, sizeof area_line, "    [%9llx, %9llx] {%9llx} Arch   firmware\n",
                    (unsigned long long)area, (unsigned long long)(bank_end - 1),
                    (unsigned long long)(bank_end - area));
      EXPECT_NE(log().find(area_line), std::string::npos) << log();
      EXPECT_TRUE(described(15, area, bank_end - 1)) << log();
      for (Region const &r : regions)
        if (!std::strcmp(r.name(), ".firmware"))
          {
            EXPECT_LT(r.end(), bank_end) << log();
            EXPECT_TRUE(r.end() < board->image_range().start
                        || r.begin() >= board->image_range().end)
              << log();
          }
      EXPECT_NE(log().find("    [  7f00000, "), std::string::npos) << log(); // the tree's pages
    }
}

TEST_F(Firmware_handover, WithoutTheOptionsNothingChanges)
{
  Dtb tree = Dtb::fixture("rpi3");
  ASSERT_EQ(boot("", pi(Board_model::Rpi3, bytes_of(tree))), Sim_board::Outcome::Kernel_entered);
  EXPECT_EQ(log().find("firmware"), std::string::npos) << log();
  EXPECT_EQ(log().find("dtb"), std::string::npos) << log();
  EXPECT_EQ(records(), 4u);
}

// A kernel linked into U-Boot's area loads over the firmware unless the
// firmware's memory is reserved; then the boot refuses it.
TEST_F(Firmware_handover, AKernelLinkedOverTheFirmwareIsRefusedWhenReserved)
{
  Test_kernel_spec spec;
  spec.base = 0x3b000000;
  kernel = build_test_kernel(spec);
  EXPECT_EQ(boot(""), Sim_board::Outcome::Kernel_entered) << log();
  EXPECT_EQ(boot("-reservefw"), Sim_board::Outcome::Reset);
  EXPECT_NE(log().find("Arch   firmware\n"), std::string::npos) << log();
  EXPECT_NE(log().find("region overlap"), std::string::npos) << log();
}

// The tree goes to the root task as the last record, intact, even where the
// modules would go: it is reserved before they are placed. Without the
// option the same placement runs over it.
TEST_F(Firmware_handover, PassFdtHandsUBootsTreeToTheRootTask)
{
  Dtb tree = Dtb::fixture("rpi3");
  std::string const over_the_tree = "-modaddr 0x7f00000";
  ASSERT_EQ(boot("-passfdt " + over_the_tree, pi(Board_model::Rpi3, bytes_of(tree))),
            Sim_board::Outcome::Kernel_entered)
    << log();
  ASSERT_EQ(records(), 5u);
  zqutil_zqmod fdt = record(4);
  EXPECT_EQ(fdt.flags, 0u);
  EXPECT_EQ(fdt.start, pi34_tree_address);
  EXPECT_EQ(fdt.end, pi34_tree_address + tree.size);
  EXPECT_STREQ(board->memory().at<const char>(fdt.cmdline), ".fdt");
  EXPECT_EQ(std::memcmp(board->memory().at(fdt.start), tree.bytes(), tree.size), 0);
  EXPECT_NE(log().find("Root   dtb\n"), std::string::npos) << log();
  EXPECT_TRUE(described(14, pi34_tree_address, (pi34_tree_address + tree.size - 1) | 0x3ff));

  ASSERT_EQ(boot(over_the_tree, pi(Board_model::Rpi3, bytes_of(tree))),
            Sim_board::Outcome::Kernel_entered);
  EXPECT_EQ(records(), 4u);
  EXPECT_NE(std::memcmp(board->memory().at(pi34_tree_address), tree.bytes(), tree.size), 0);
}

TEST_F(Firmware_handover, PassFdtWithoutATreeSaysSo)
{
  ASSERT_EQ(boot("-passfdt"), Sim_board::Outcome::Kernel_entered) << log();
  EXPECT_NE(log().find("  WARNING: -passfdt: the firmware hands over no device tree\n"),
            std::string::npos)
    << log();
  EXPECT_EQ(records(), 4u);
}

// The Pi 5 board hands its tree over anyway: once.
TEST_F(Firmware_handover, PassFdtOnThePi5AddsNoSecondTree)
{
  Dtb tree = Dtb::fixture("rpi5_board");
  ASSERT_EQ(boot("-passfdt", pi(Board_model::Rpi5, bytes_of(tree))),
            Sim_board::Outcome::Kernel_entered)
    << log();
  EXPECT_EQ(records(), 5u);
  EXPECT_STREQ(board->memory().at<const char>(record(4).cmdline), ".fdt");
  EXPECT_EQ(log().find("WARNING: -passfdt"), std::string::npos) << log();
}

}
