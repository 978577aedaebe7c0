// The simulated board a command line names: what a board alone stands for,
// QEMU's boards as measured, and U-Boot's bank limit on the Pi 5's tree.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include "sim/board_setup.h"

namespace {

std::string const shipped = ZQ_SOURCE_DIR "/hostlib/boards.json";

Board_catalogue const &catalogue()
{
  static Board_catalogue const c = Board_catalogue::read(shipped);
  return c;
}

Board_request request(std::string board, std::string model = "", std::string ram = "")
{
  Board_request r;
  r.board = std::move(board);
  r.model = std::move(model);
  r.ram = std::move(ram);
  r.data_dir = ZQ_DATA_DIR;
  return r;
}

}

// A board alone is its family's first model at its smallest size sold, and
// says so; QEMU's boards answer as measured on the emulator.
TEST(Board_setup, WhatABoardAloneAndQemusBoardsStandFor)
{
  struct Case
  {
    Board_request request;
    std::uint32_t revision;
    std::uint32_t mailbox_size;
    std::vector<Ram_range> tree_ram; // the Pi 5
    bool note;
  } const cases[] = {
    {request("rpi3"), 0xa02082, 0x3c000000, {}, true},
    {request("rpi4"), 0xa03111, 0x3b400000, {}, true},
    {request("rpi5"), 0, 0, {{0, 0x3fc00000}, {0x40000000, 0x80000000}}, true},
    {request("", "qemu-raspi3b"), 0xa02082, 0x3c000000, {}, false},
    {request("", "qemu-raspi4b"), 0xb03115, 0x3c000000, {}, false},
    {request("", "5-b", "4G"), 0, 0, {{0, 0x3fc00000}, {0x40000000, 0x100000000}}, false},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.request.board + c.request.model + c.request.ram);
      Board_setup s = board_setup(c.request, catalogue());
      EXPECT_EQ(!s.notes.empty(), c.note);
      if (c.tree_ram.empty())
        {
          EXPECT_EQ(s.config.revision, c.revision);
          EXPECT_EQ(s.config.vc_ram_base, 0u);
          EXPECT_EQ(s.config.vc_ram_size, c.mailbox_size);
          continue;
        }
      std::vector<Ram_range> ram = tree_ram(s.config.dtb);
      ASSERT_EQ(ram.size(), c.tree_ram.size());
      for (std::size_t i = 0; i < ram.size(); ++i)
        {
          EXPECT_EQ(ram[i].start, c.tree_ram[i].start);
          EXPECT_EQ(ram[i].end, c.tree_ram[i].end);
        }
      EXPECT_EQ(s.mapped_top, 0x40000000u);
    }
}

// U-Boot hands on no more of the tree's memory ranges than it has banks: a
// build with 4 tells the 16 GB board's kernel of the first four, about 8 GiB.
TEST(Board_setup, UBootsBankLimitCutsTheTreesRanges)
{
  std::ifstream in(shipped);
  std::stringstream text;
  text << in.rdbuf();
  std::string json = text.str();
  std::string const eight = "\"dram_banks\": 8";
  ASSERT_NE(json.find(eight), std::string::npos);
  json.replace(json.find(eight), eight.size(), "\"dram_banks\": 4");
  std::string const path = testing::TempDir() + "/four-banks.json";
  std::ofstream(path) << json;
  Board_catalogue const four = Board_catalogue::read(path);

  Board_setup s = board_setup(request("", "5-b", "16G"), four);
  std::vector<Ram_range> ram = tree_ram(s.config.dtb);
  ASSERT_EQ(ram.size(), 4u);
  EXPECT_EQ(ram.back().end, 0x200000000u);
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0], "u-boot-2025.01 keeps 4 memory banks: the kernel is told of 8188M of the "
                        "tree's 16380M");

  EXPECT_EQ(tree_ram(board_setup(request("", "5-b", "16G"), catalogue()).config.dtb).size(), 8u);
}
