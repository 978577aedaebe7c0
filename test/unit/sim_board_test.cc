// The simulated board itself: how its runs end, and memory reused between
// boots as a fuzzer does.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include "hostlib/bare_image.h"
#include "hostlib/host_io.h"
#include "test/unit/dt_fixtures.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"
#include "memory/phys.h"
#include "sim/sim_board.h"
#include "hostlib/sdcard.h"
#include "test/support/test_kernel.h"

namespace {

// A packed image with the test kernel and this command line.
std::vector<std::uint8_t> kernel_image(std::string cmdline = "")
{
  Pack_input input;
  input.bootstrap_cmdline = std::move(cmdline);
  input.modules = {{1, "kernel", "kernel", build_test_kernel(Test_kernel_spec{}).file, {}, {}, {}}};
  return pack_image(make_bare_image(), input);
}

// RAM from the command line: where the kernel, the modules and the image
// lie, and 16 MiB where the board has none, which presetting touches.
const char *const ram_beyond_the_board
  = "-mem=32M@0 -mem=16M@0x3a000000 -mem=16M@0x7f0000000 -presetmem=0x55";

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
  for (Case c : {Case{1ull << 30, false}, Case{(1ull << 30) + 4093, true}, Case{0x7f0000000, true},
                 Case{0xffffffffff, false},
                 // Beyond the window the host's own memory would lie.
                 Case{1ull << 40, false}, Case{~0ull - 7, true}})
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

// The simulator's window covers the 40-bit physical address space; the host's
// own memory lies beyond it. An access that does not lie wholly inside ends
// the run with its first byte past the window's end (above it, wrapping
// round the top of the address space, or a range that crosses the end).
TEST(Sim_board_endings, AnAccessPastTheWindowEndsTheRunWithItsAddress)
{
  constexpr std::uint64_t end = Sim_memory::window_span;
  struct Case
  {
    std::uint64_t address, size, touched;
  };
  for (Case c : {Case{end, 1, end}, Case{1ull << 44, 16 << 20, 1ull << 44},
                 Case{~0ull - 7, 8, ~0ull - 7}, Case{end - 8, 16, end}})
    {
      Sim_board board(small_pi3());
      auto fill = [&] { std::memset(Phys::ptr(c.address, c.size), 1, c.size); };
      ASSERT_EQ(board.run(fill), Sim_board::Outcome::No_device) << std::hex << c.address;
      EXPECT_EQ(board.touched_address(), c.touched) << std::hex << c.address;
    }
}

// A read of unknown length (a string) that runs out of RAM filling the whole
// window ends in the guard behind it, at the window's end.
TEST(Sim_board_endings, AStringRunningOutOfAFullWindowEndsTheRunAtItsEnd)
{
  constexpr std::uint64_t end = Sim_memory::window_span;
  Sim_board_config config;
  config.ram_size = end;
  Sim_board board(config);
  std::memset(board.memory().at(end - 4), 'x', 4);
  std::size_t length = 0;
  auto read = [&] { length = std::strlen(Phys::ptr<const char>(end - 4)); };
  ASSERT_EQ(board.run(read), Sim_board::Outcome::No_device) << length;
  EXPECT_EQ(board.touched_address(), end);
}

TEST(Sim_board_endings, ABootThatTouchesRamTheBoardLacksEndsWithTheAddress)
{
  Sim_board board(small_pi3());
  board.load_image(kernel_image(ram_beyond_the_board));
  ASSERT_EQ(board.boot(), Sim_board::Outcome::No_device) << board.serial_lines();
  EXPECT_GE(board.touched_address(), 0x7f0000000u);
  EXPECT_LT(board.touched_address(), 0x7f1000000u);
}

// The firmware loads each section at its address, whatever SizeOfImage says:
// a section that lies past the RAM is an image the board cannot load.
TEST(Sim_board_loading, ASectionPastTheRamIsRefused)
{
  std::vector<std::uint8_t> image = kernel_image();
  std::uint32_t pe;
  std::memcpy(&pe, &image[0x3c], 4);
  std::uint16_t count, opt_size;
  std::memcpy(&count, &image[pe + 6], 2);
  std::memcpy(&opt_size, &image[pe + 20], 2);
  std::size_t const last_section = pe + 24 + opt_size + 40 * (count - 1);
  std::uint32_t const far = 0x7ff00000; // above the 1 GiB board
  std::memcpy(&image[last_section + 12], &far, 4);

  Sim_board board(small_pi3());
  EXPECT_THROW(board.load_image(image), Host_error);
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
  std::uint64_t image_start = 0; // where the last round's image lay
  for (int round = 0; round < 3; ++round)
    {
      {
        Sim_board board(small_pi3(), ram);
        EXPECT_EQ(*ram.at(image_start), 0) << "round " << round;
        board.load_image(good);
        image_start = board.image_range().start;
        ASSERT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
        EXPECT_EQ(*ram.at(image_start), 'M');
      }
      Sim_board outside(small_pi3(), ram);
      outside.load_image(kernel_image(ram_beyond_the_board));
      ASSERT_EQ(outside.boot(), Sim_board::Outcome::No_device);
    }
}

// Moves as memmove makes them, whole pages handed over where both ends lie
// on page boundaries: apart or overlapping, up or down, with a tail past
// the whole pages, over RAM mapped from a file and the RAM's own, and close
// moves of much, which are copied.
TEST(Sim_memory, MovesAsMemmoveDoes)
{
  constexpr std::uint64_t page = 4096, span = 4 << 20;
  std::string const path = ::testing::TempDir() + "sim-memory-" + std::to_string(::getpid());
  std::vector<std::uint8_t> pattern(span);
  for (std::size_t i = 0; i < span; ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  {
    std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(pattern.data()), span);
  }
  Mapped_file const file(path, "pattern");
  std::remove(path.c_str());

  struct Case
  {
    std::uint64_t to, from, size;
  };
  Case const cases[] = {
    {0x100000, 0x200000, 0x80000},             // down, apart
    {0x300000, 0x200000, 0x80000 + 123},       // up, apart, with a tail
    {0x200000 - page, 0x200000, 0x10000},      // down by a page, overlapping
    {0x200000 + page, 0x200000, 0x10000 + 5},  // up by a page, overlapping, with a tail
    {0x180000, 0x200000 + 8, 0x10000},         // off a page boundary: copied
    {0x200000 - 2 * page, 0x200000, 0x200000}, // close and much: copied
    {0x1f0000, 0x200000, 0x100000},            // over the file's pages and the RAM's own
  };
  for (Case const &c : cases)
    {
      Sim_memory ram(16 << 20);
      ram.write(0, pattern.data(), span);
      ram.map_file(0x200000, file.descriptor(), 0x200000, 0x100000);
      std::vector<std::uint8_t> expected(ram.at(0), ram.at(0) + 2 * span);
      std::memmove(expected.data() + c.to, expected.data() + c.from, c.size);
      ram.move(c.to, c.from, c.size);
      EXPECT_EQ(0, std::memcmp(ram.at(c.to), expected.data() + c.to, c.size))
        << std::hex << c.to << " <- " << c.from << " " << c.size;
    }

  // Cleared, RAM mapped from the file reads as zeros again.
  Sim_memory ram(16 << 20);
  ram.map_file(0, file.descriptor(), 0, span);
  EXPECT_EQ(*ram.at(1), pattern[1]);
  ram.clear();
  EXPECT_EQ(*ram.at(1), 0);
}

namespace {

// A packed image with `padding` bytes of data module behind the kernel.
std::vector<std::uint8_t> padded_image(std::size_t padding)
{
  Pack_input input;
  input.modules = {{1, "kernel", "kernel", build_test_kernel(Test_kernel_spec{}).file, {}, {}, {}},
                   {0, "pad", "pad", std::vector<std::uint8_t>(padding, 'p'), {}, {}, {}}};
  return pack_image(make_bare_image(), input);
}

std::uint32_t size_of_image(std::vector<std::uint8_t> const &pe)
{
  return read_pe(pe).size_of_image;
}

std::vector<std::uint8_t> tree_of(Dtb t)
{
  return std::vector<std::uint8_t>(t.bytes(), t.bytes() + t.size);
}

}

// The firmware's loader takes the image's pages right below its own area,
// whatever the image's size, as measured under U-Boot 2023.01 on the
// emulated Pi 3 and Pi 4 with 960 MiB of RAM; U-Boot 2025.01's reads the
// file into pages right below its area first, and the image goes below
// them.
TEST(Firmware_placement, TheImageEndsWhereTheFirmwaresAreaBegins)
{
  struct Case
  {
    Firmware firmware;
    Board_model model;
    std::size_t padding;
    std::uint64_t area_start;
  };
  for (Case c : {Case{Firmware::U_boot_2023_01, Board_model::Rpi3, 0x100, 0x3ab3b000},
                 Case{Firmware::U_boot_2023_01, Board_model::Rpi3, 40 << 20, 0x3ab3b000},
                 Case{Firmware::U_boot_2023_01, Board_model::Rpi4, 0x1234, 0x3ab1d000},
                 Case{Firmware::U_boot_2023_01, Board_model::Rpi4, 8 << 20, 0x3ab1d000},
                 Case{Firmware::U_boot_2025_01, Board_model::Rpi3, 0x100, 0x3aaf9000},
                 Case{Firmware::U_boot_2025_01, Board_model::Rpi3, 40 << 20, 0x3aaf9000},
                 Case{Firmware::U_boot_2025_01, Board_model::Rpi4, 0x1234, 0x3aaf0000},
                 Case{Firmware::U_boot_2025_01, Board_model::Rpi4, 8 << 20, 0x3aaf0000}})
    {
      Sim_board_config config;
      config.model = c.model;
      config.firmware = c.firmware;
      config.revision = c.model == Board_model::Rpi4 ? 0xb03115 : 0xa02082;
      Sim_board board(config);
      std::vector<std::uint8_t> image = padded_image(c.padding);
      board.load_image(image);
      std::uint64_t file_pages
        = c.firmware == Firmware::U_boot_2025_01 ? (image.size() + 0xfff) / 0x1000 * 0x1000 : 0;
      EXPECT_EQ(board.image_range().start + (size_of_image(image) + 0xfff) / 0x1000 * 0x1000,
                c.area_start - file_pages)
        << firmware_name(c.firmware) << ", padding " << c.padding;
      EXPECT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
    }
}

// The card firmwares of the board catalogue are the firmwares the simulator
// knows, in the same order, and each board's card carries the firmware (the
// board catalogue's default) its simulated board follows by default: U-Boot
// 2023.01 on the Pi 3 and 4, 2025.01 (the first with the Pi 5) on the Pi 5.
TEST(Firmware_placement, TheSimulatorKnowsEveryCardsFirmware)
{
  Board_catalogue const shipped = Board_catalogue::read(ZQ_SOURCE_DIR "/hostlib/boards.json");
  std::vector<std::string> card, simulated;
  for (Card_firmware const &f : shipped.card_firmwares())
    card.push_back(f.name);
  for (Firmware f : simulated_firmwares())
    simulated.push_back(firmware_name(f));
  EXPECT_EQ(card, simulated);
  for (Card_firmware const &f : shipped.card_firmwares())
    {
      Firmware firmware;
      EXPECT_TRUE(firmware_by_name(f.name, &firmware)) << f.name;
      EXPECT_EQ(firmware_name(firmware), f.name);
    }
  EXPECT_EQ(card_firmware(Board_model::Rpi3, shipped), Firmware::U_boot_2023_01);
  EXPECT_EQ(card_firmware(Board_model::Rpi4, shipped), Firmware::U_boot_2023_01);
  EXPECT_EQ(card_firmware(Board_model::Rpi5, shipped), Firmware::U_boot_2025_01);
  for (Board_model model : {Board_model::Rpi3, Board_model::Rpi4, Board_model::Rpi5})
    EXPECT_EQ(simulated_default_firmware(model), card_firmware(model, shipped)) << board_name(model);
  Firmware unknown;
  EXPECT_FALSE(firmware_by_name("u-boot-2024.01", &unknown));
}

// An image given its place must lie in the RAM the firmware knows; one the
// firmware has no room for is not loaded.
TEST(Firmware_placement, ImagesOutsideTheRamAreRefused)
{
  struct Case
  {
    std::uint32_t ram_size;
    std::uint64_t address;
    std::size_t padding;
    const char *says;
  };
  for (Case c : {Case{0x3c000000, 0x3ab25000, 40 << 20, "do not lie in the board's RAM"},
                 Case{0x3c000000, 0x3c000000, 0x100, "do not lie in the board's RAM"},
                 Case{0x3b400000, 0x3b3ff000, 0x100, "do not lie in the board's RAM"},
                 Case{0x01000000, 0, 0x100, "the firmware finds no room"},
                 Case{0x02000000, 0, 40 << 20, "the firmware finds no room"}})
    {
      Sim_board_config config;
      config.vc_ram_size = c.ram_size;
      config.image_address = c.address;
      Sim_board board(config);
      try
        {
          board.load_image(padded_image(c.padding));
          ADD_FAILURE() << std::hex << c.address << " loaded";
        }
      catch (Host_error const &e)
        {
          EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
        }
    }
}

// On the Pi 5 the tree and the image lie in the first RAM bank the tree
// describes, the tree right below the firmware's area, the image below it.
TEST(Firmware_placement, OnThePi5TreeAndImageLieInTheTreesRam)
{
  for (const char *fixture : {"rpi5_board", "rpi5"})
    {
      Sim_board_config config;
      config.model = Board_model::Rpi5;
      config.dtb = tree_of(Dtb::fixture(fixture));
      Sim_board board(config);
      board.load_image(padded_image(0x10000));
      Ram_range bank = board.firmware_ram().front();
      Ram_range tree = board.tree_range(), image = board.image_range();
      EXPECT_EQ(bank.start, 0u) << fixture;
      EXPECT_LE(tree.end, firmware_area_start(Firmware::U_boot_2025_01, Board_model::Rpi5, bank))
        << fixture;
      EXPECT_LE(image.end, tree.start) << fixture;
      EXPECT_GE(image.start, bank.start) << fixture;
      EXPECT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
    }
}

// The firmware fills the memory node of a tree whose RAM it has not filled
// in yet (the real Pi 4 tree's has size 0); a tree without one gets one.
TEST(Firmware_tree, FillingTheMemoryNode)
{
  std::vector<std::uint8_t> pi4 = tree_of(Dtb::board("bcm2711-rpi-4-b.dtb"));
  EXPECT_TRUE(tree_memory_unfilled(pi4));
  EXPECT_TRUE(tree_ram(pi4).empty());
  fill_tree_memory(pi4, {{0, 0x40000000}});
  EXPECT_FALSE(tree_memory_unfilled(pi4));
  ASSERT_EQ(tree_ram(pi4).size(), 1u);
  EXPECT_EQ(tree_ram(pi4)[0].end, 0x40000000u);

  std::vector<std::uint8_t> pi5 = tree_of(Dtb::fixture("rpi5_board"));
  EXPECT_FALSE(tree_memory_unfilled(pi5));
  EXPECT_EQ(tree_ram(pi5).size(), 2u);
  fill_tree_memory(pi5, {{0x80000000, 0x280000000}});
  ASSERT_EQ(tree_ram(pi5).size(), 1u);
  EXPECT_EQ(tree_ram(pi5)[0].start, 0x80000000u);
  EXPECT_EQ(tree_ram(pi5)[0].end, 0x280000000u);
  // The 16 GB board's eight ranges, as its firmware lists them.
  std::vector<Ram_range> eight;
  for (std::uint64_t i = 0; i < 8; ++i)
    eight.push_back({i << 31, (i << 31) + 0x40000000});
  fill_tree_memory(pi5, eight);
  std::vector<Ram_range> read = tree_ram(pi5);
  ASSERT_EQ(read.size(), 8u);
  EXPECT_EQ(read[7].start, 7ull << 31);
  EXPECT_EQ(read[7].end, (7ull << 31) + 0x40000000);

  std::vector<std::uint8_t> bare = tree_of(Dtb::fixture("cpus_same"));
  ASSERT_TRUE(tree_ram(bare).empty());
  fill_tree_memory(bare, {{0, 0x10000000}});
  ASSERT_EQ(tree_ram(bare).size(), 1u);
  EXPECT_EQ(tree_ram(bare)[0].end, 0x10000000u);
}
