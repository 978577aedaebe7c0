// The simulated board itself: how its runs end, and memory reused between
// boots as a fuzzer does.
#include <gtest/gtest.h>

#include <cstring>
#include "bare_image.h"
#include "packer.h"
#include "pe.h"
#include "phys.h"
#include "sim_board.h"
#include "test_kernel.h"

namespace {

// A packed image with the test kernel and this command line.
std::vector<std::uint8_t> kernel_image(std::string cmdline = "")
{
  Pack_input input;
  input.bootstrap_cmdline = std::move(cmdline);
  input.modules = {{1, "kernel", "kernel", build_test_kernel(Test_kernel_spec{}).file, {}, {}}};
  return pack_image(make_bare_image(), input);
}

// RAM from the command line: where the kernel, the modules and the image
// lie, and 16 MiB where the board has none, which presetting touches.
const char *const ram_beyond_the_board = "-mem=32M@0 -mem=16M@0x3a000000 -mem=16M@0x7f0000000 -presetmem=0x55";

Sim_board_config small_pi3()
{
  Sim_board_config c;
  c.ram_size = 1ull << 30;
  return c;
}

}

// A touch outside the simulated RAM ends the run with its address, whether
// just past the RAM's end, in the middle of the window or at a device
// address the board does not model; the host process lives on.
TEST(Sim_board_endings, ATouchOutsideTheRamEndsTheRunWithItsAddress)
{
  struct Case
  {
    std::uint64_t address;
    bool write;
  };
  for (Case c : {Case{1ull << 30, false}, Case{(1ull << 30) + 4093, true},
                 Case{0x7f0000000, true}, Case{0xffffffffff, false}})
  {
    Sim_board board(small_pi3());
    auto touch = [&] {
      volatile unsigned char *p = Phys::ptr<volatile unsigned char>(c.address);
      if (c.write)
        *p = 1;
      else
        (void)*p;
    };
    ASSERT_EQ(board.run(touch), Sim_board::Outcome::No_device) << std::hex << c.address;
    EXPECT_EQ(board.touched_address(), c.address);
  }
}

TEST(Sim_board_endings, ABootThatTouchesRamTheBoardLacksEndsWithTheAddress)
{
  Sim_board board(small_pi3());
  board.load_image(kernel_image(ram_beyond_the_board));
  ASSERT_EQ(board.boot(), Sim_board::Outcome::No_device) << board.serial_lines();
  EXPECT_GE(board.touched_address(), 0x7f0000000u);
  EXPECT_LT(board.touched_address(), 0x7f1000000u);
}

// A fault that is not a touch of simulated memory is a bug of the host
// program: it stays a crash.
TEST(Sim_board_endingsDeathTest, AHostFaultStaysACrash)
{
  Sim_board board(small_pi3());
  EXPECT_DEATH(board.run([] { *static_cast<volatile int *>(nullptr) = 1; }), "");
}

// Boots one after the other on one memory each start from zeroed RAM, and
// each reaches the kernel, also after a boot that ended outside the RAM.
TEST(Sim_board_endings, BootsReuseOneMemory)
{
  Sim_memory ram(1ull << 30);
  std::vector<std::uint8_t> const good = kernel_image();
  constexpr std::uint64_t image_start = 0x3ab25000;
  for (int round = 0; round < 3; ++round)
  {
    {
      Sim_board board(small_pi3(), ram);
      EXPECT_EQ(*ram.at(image_start), 0) << "round " << round;
      board.load_image(good);
      ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
      EXPECT_EQ(*ram.at(image_start), 'M');
    }
    Sim_board outside(small_pi3(), ram);
    outside.load_image(kernel_image(ram_beyond_the_board));
    ASSERT_EQ(outside.boot(), Sim_board::Outcome::No_device);
  }
}
