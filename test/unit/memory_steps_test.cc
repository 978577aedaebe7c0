// The first half of the boot driver, run on the simulated boards: the real
// board classes, the real serial drivers, the mailbox and the watchdog
// modelled, a packed image loaded where the firmware puts it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "hostlib/bare_image.h"
#include "modules/boot_modules.h"
#include "boot/build_info.h"
#include "options/options.h"
#include "hostlib/pe_image.h"
#include "memory/phys.h"
#include "platform/platform.h"
#include "memory/region.h"
#include "test/support/region_spans.h"
#include "sim/sim_board.h"
#include "boot/startup.h"

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// Nameless regions are skipped and the first match wins. Null means that no such region was
// reserved, which several tests below expect.
Region const *region_named(const char *name)
{
  for (Region const &r : regions)
    if (r.name() && std::string(r.name()) == name)
      return &r;
  return nullptr;
}

// The bare stand-in's sections end 0x5234 bytes into the image.
constexpr std::uint64_t bootstrap_size = 0x5234;

// These lines come out only when the board's own RAM is used; with a valid -mem option they are
// absent, which the tests use to tell the two ways apart.
const std::string pi3_board_lines
  = "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\n"
    "  Warranty intact, OTP reading allowed, OTP programming allowed, Overvoltage allowed\n";

// Behind a panic message: its line end, then the prompt's own empty line.
const std::string reset_prompt = "\n\n\033[1mKey press reboots...\033[m\nRebooting.\n\n";

std::string banner() { return "\nZq Bootstrapper\n" + std::string(build_line) + "\n"; }

// There are two ways to run. memory_steps_with goes through the steps one by one and leaves their
// results in state, ram and regions for checking. make_board followed by board->boot() runs the
// whole start-up, and the outcome and the serial text are what the test looks at; state is not
// filled then.
class Memory_steps : public testing::Test
{
protected:
  // A packed image with two modules and this command line, loaded on a
  // fresh board.
  void make_board(std::string cmdline, Sim_board_config config = {})
  {
    // Assigning the new board directly would construct it while the old one still exists. The
    // reset destroys the old one first, so two boards are never alive together.
    board.reset();
    board = std::make_unique<Sim_board>(std::move(config));
    Pack_input input;
    input.bootstrap_cmdline = std::move(cmdline);
    input.modules = {
      {0, "rom/config", "rom/config", std::vector<std::uint8_t>(100, 'c'), {}, {}, {}},
      {0, "rom/hello", "rom/hello -v", std::vector<std::uint8_t>(0x1800, 'h'), {}, {}, {}},
    };
    board->load_image(pack_image(make_bare_image(), input));
  }

  // Probe, board init, module information, then steps 1 to 16 with the
  // command line stored in the image, as the start-up sequence runs them.
  Sim_board::Outcome memory_steps_with(std::string cmdline, Sim_board_config config = {})
  {
    make_board(std::move(cmdline), std::move(config));
    return board->run([this] {
      probe_platforms(board->platforms(), Sim_board::platform_count);
      init_modules_infos();
      state.emplace(); // each run starts from the defaults
      // The offset counts from the header's own start, so header address plus cmdline_offset is
      // the address of the command line. Phys::ptr turns these numbers back into pointers.
      std::uint64_t header = reinterpret_cast<std::uintptr_t>(mod_header);
      state->cmdline = Phys::ptr<const char>(header + Phys::ptr<Mod_header>(header)->cmdline_offset);
      memory_steps(*state);
    });
  }

  // Line ends are plain "\n" here, while board->serial() keeps the CR LF that was sent.
  std::string serial() const { return board->serial_lines(); }

  std::unique_ptr<Sim_board> board;
  std::optional<Boot_state> state;
};

TEST_F(Memory_steps, EmptyCommandLineUsesTheBoardAndTheDefaults)
{
  ASSERT_EQ(memory_steps_with(""), Sim_board::Outcome::Returned);

  // The bank's last byte is 0x3bffffff, so it holds 0x3c000000 bytes: 983040 kB or 960 MB, less
  // than the 1024MB in the board line.
  EXPECT_EQ(serial(), banner() + pi3_board_lines
                        + "  RAM: 0000000000000000 - 000000003bffffff: 983040kB\n"
                          "  Total RAM: 960MB\n");
  EXPECT_THAT(board->serial(), StartsWith("\r\nZq Bootstrapper\r\n")) << "CR LF on the line";
  EXPECT_THAT(std::string(build_line), StartsWith("  Build: #"));

  EXPECT_EQ(spans(ram), (std::vector<Span>{{0, 0x3bffffff}}));
  EXPECT_EQ(state->mod_addr, 0x1100000u);
  EXPECT_FALSE(state->preset);
  EXPECT_EQ(options_template.boot_flags & ZQ_KOPT_NOSERIAL, 0u);

  // What is taken: the firmware's spin area, the bootstrapper, the module
  // information and both modules.
  ASSERT_EQ(regions.count(), 5u);
  // The entries are read by position, which the count check above makes valid: spin area,
  // bootstrapper, module information, then the modules at 3 and 4.
  Region const *r = regions.begin();
  EXPECT_EQ((Span{r[0].begin(), r[0].end()}), (Span{0, 0xfff}));
  EXPECT_STREQ(r[0].name(), ".mpspin");
  EXPECT_EQ(r[0].type(), Region::Arch);
  std::uint64_t const image_address = board->image_range().start;
  // Region ends are inclusive, hence the "- 1".
  std::uint64_t const bootstrap_last = image_address + bootstrap_size - 1;
  EXPECT_EQ((Span{r[1].begin(), r[1].end()}), (Span{image_address, bootstrap_last}));
  EXPECT_STREQ(r[1].name(), ".bootstrap");
  EXPECT_EQ(r[1].type(), Region::Boot);
  EXPECT_STREQ(r[2].name(), ".modinfo");
  EXPECT_GT(r[2].begin(), bootstrap_last);
  for (unsigned i = 0; i < 2; ++i)
    {
      Region const &m = r[3 + i];
      // Both sides are plain character pointers, so this compares addresses and not text, unlike
      // the EXPECT_STREQ checks above.
      EXPECT_EQ(m.name(), module_region_name) << "the shared name object";
      EXPECT_EQ(m.type(), Region::Boot);
      EXPECT_EQ(m.sub_type(), i);
      EXPECT_EQ(m.begin() % 4096, 0u);
    }
  // A module's start is on a page boundary, but its region keeps the true size and is not rounded
  // up to 0x2000.
  EXPECT_EQ(r[4].size(), 0x1800u);
}

TEST_F(Memory_steps, CommandLineRamReplacesTheBoards)
{
  struct Case
  {
    const char *cmdline;
    std::vector<Span> ram; // empty: the board's RAM
  };
  // Numbers may be hexadecimal and carry a k, K, M or G suffix: 0x10K@4M is 16 KiB from 0x400000,
  // so its last byte is 0x403fff. A malformed option is passed over while a good one after it
  // still counts, as in the fourth case. If none is left, the board's RAM is used.
  const Case cases[] = {
    {"-mem=512M@0x0 -mem=1G@0x40000000", {{0, 0x1fffffff}, {0x40000000, 0x7fffffff}}},
    {"-mem=4k@0x1000", {{0x1000, 0x1fff}}},
    {"-mem=1M@0x100000\t-mem=1M@0x300000", {{0x100000, 0x1fffff}, {0x300000, 0x3fffff}}},
    {"-mem=512M -mem=4k@0x1000", {{0x1000, 0x1fff}}},
    {"-mem=-mem=4k@0x2000", {{0x2000, 0x2fff}}}, // the search goes on right behind "-mem="
    {"-mem=0x10K@4M", {{0x400000, 0x403fff}}},
    {"-mem=512M", {}},     // no "@"
    {"-mem=0@0x1000", {}}, // size 0
    {"-mem=-1@0", {}},     // size reads as all ones
    {"-mem=4k@-1", {}},    // start reads as all ones
    {"-mem=4k:0x1000", {}},
    {"x-mem=4k@0x1000", {}}, // not a word start
  };
  for (Case const &c : cases)
    {
      ASSERT_EQ(memory_steps_with(c.cmdline), Sim_board::Outcome::Returned) << c.cmdline;
      bool board_ram = c.ram.empty();
      const std::vector<Span> board_bank = {{0, 0x3bffffff}};
      EXPECT_EQ(spans(ram), board_ram ? board_bank : c.ram) << c.cmdline;
      // The board's description and its spin area go together with its RAM: when the command line
      // supplies the RAM, neither shows up.
      EXPECT_EQ(serial().find(pi3_board_lines) != std::string::npos, board_ram) << c.cmdline;
      EXPECT_EQ(region_named(".mpspin") != nullptr, board_ram) << c.cmdline;
      for (Region const &r : ram)
        {
          EXPECT_STREQ(r.name(), ".ram");
          EXPECT_EQ(r.type(), Region::Ram);
        }
    }
}

TEST_F(Memory_steps, CommandLineRamInTheSummary)
{
  ASSERT_EQ(memory_steps_with("-mem=512M@0x0 -mem=1G@0x40000000"), Sim_board::Outcome::Returned);
  EXPECT_EQ(serial(), banner()
                        + "  RAM: 0000000000000000 - 000000001fffffff: 524288kB\n"
                          "  RAM: 0000000040000000 - 000000007fffffff: 1048576kB\n"
                          "  Total RAM: 1536MB\n");

  // A bank of one byte begins and ends at the same address: it is passed
  // over like every such region, and shows as no "0kB" bank.
  ASSERT_EQ(memory_steps_with("-mem=512M@0x0 -mem=1@0x3c000000"), Sim_board::Outcome::Returned);
  EXPECT_EQ(serial(), banner()
                        + "  RAM: 0000000000000000 - 000000001fffffff: 524288kB\n"
                          "  Total RAM: 512MB\n");
}

TEST_F(Memory_steps, OverlappingCommandLineRamStopsTheBoot)
{
  ASSERT_EQ(memory_steps_with("-mem=1M@0x100000 -mem=1M@0x180000"), Sim_board::Outcome::Reset);
  // The first bank covers 0x100000 to 0x1fffff and the second would start inside it, at 0x180000.
  // The list printed afterwards holds only the first, so the second was refused before it was
  // stored.
  EXPECT_EQ(serial(),
            banner()
              + "  New region for list RAM:\t    [   180000,    27ffff] {   100000} Ram    ram\n"
                "  overlaps with:         \t    [   100000,    1fffff] {   100000} Ram    ram\n"
                "Regions of list 'RAM'\n"
                "    [   100000,    1fffff] {   100000} Ram    ram\n"
                "region overlap"
              + reset_prompt);
}

TEST_F(Memory_steps, MaxmemLimitsTheBoardsRam)
{
  Sim_board_config pi4;
  pi4.model = Board_model::Rpi4;
  pi4.revision = 0xc03114; // 4B, 4 GiB: a second bank above 1 GiB
  ASSERT_EQ(memory_steps_with("-maxmem=256", pi4), Sim_board::Outcome::Returned);
  // 256 MB is 0x10000000 bytes. The first bank alone is larger and is cut to end at 0xfffffff;
  // that uses up the limit, so the second bank is dropped whole.
  EXPECT_EQ(spans(ram), (std::vector<Span>{{0, 0xfffffff}}));
  EXPECT_THAT(
    serial(),
    HasSubstr("  Limiting 'RAM' region   [        0,  3bffffff] { 3c000000} to   [        "
              "0,   fffffff] { 10000000} due to 256 MB size limit\n"
              "  Dropping 'RAM' region   [ 4c000000,  fbffffff] { b0000000} due to 256 MB "
              "size limit\n"));
  EXPECT_THAT(serial(),
              HasSubstr("  Raspberry Pi Model 4B, Rev 1.4, 4096MB, SoC BCM2711 [c03114]\n"));
  EXPECT_THAT(serial(), EndsWith("  RAM: 0000000000000000 - 000000000fffffff: 262144kB\n"
                                 "  Total RAM: 256MB\n"));
}

TEST_F(Memory_steps, MaxmemIsDecimalOnly)
{
  // Reading stops at the "x", which leaves the number 0. The limit is then 0 MB and the only bank
  // goes, yet the steps still return.
  ASSERT_EQ(memory_steps_with("-maxmem=0x100"), Sim_board::Outcome::Returned);
  EXPECT_EQ(ram.count(), 0u);
  EXPECT_THAT(serial(),
              HasSubstr("  Dropping 'RAM' region   [        0,  3bffffff] { 3c000000} due "
                        "to 0 MB size limit\n"));
  EXPECT_THAT(serial(), EndsWith("  Total RAM: 0MB\n"));
}

TEST_F(Memory_steps, ModuleAddress)
{
  struct Case
  {
    const char *cmdline;
    std::uint64_t mod_addr;
  };
  // Blank and "=" both separate the name from its number, and the result is rounded up to a page:
  // 0x2000001 becomes 0x2001000, while 4096 stays. The default 0x1100000 applies only when the
  // option is absent; an option without a readable number gives 0.
  const Case cases[] = {
    {"", 0x1100000},
    {"-modaddr 0x2000001", 0x2001000},
    {"-modaddr=0x3000000", 0x3000000},
    {"-modaddr 010", 0x1000}, // octal 8, rounded up
    {"-modaddr 4096", 0x1000},
    {"-modaddr", 0}, // the name ends the line: no number
    {"-modaddr x", 0},
    {"x-modaddr 0x5000", 0x1100000},
  };
  for (Case const &c : cases)
    {
      ASSERT_EQ(memory_steps_with(c.cmdline), Sim_board::Outcome::Returned) << c.cmdline;
      EXPECT_EQ(state->mod_addr, c.mod_addr) << c.cmdline;
    }
}

TEST_F(Memory_steps, BogusModuleAddressStopsTheWholeBoot)
{
  // Both texts end up as the largest 64-bit value: -1 wraps around to it, and the second number
  // needs 65 bits and is held at the maximum. That is why one message fits both.
  for (const char *cmdline : {"-modaddr -1", "-modaddr 0x10000000000000000"})
    {
      make_board(cmdline);
      ASSERT_EQ(board->boot(), Sim_board::Outcome::Reset) << cmdline;
      EXPECT_THAT(serial(), StartsWith(banner() + pi3_board_lines));
      // The panic follows the RAM summary directly, so the address is checked only after the RAM
      // is known and printed.
      EXPECT_THAT(serial(),
                  EndsWith("  Total RAM: 960MB\nBogus '-modaddr 0xffffffffffffffff' parameter\n"
                           + reset_prompt))
        << cmdline;
    }
}

TEST_F(Memory_steps, PresetByte)
{
  struct Case
  {
    const char *cmdline;
    bool preset;
    std::uint8_t byte;
  };
  // Only the low byte is kept: 0x1ff is stored as 0xff. A leading 0 means octal, so 017 is 15. The
  // option counts as given even without a number, which is why preset is kept apart from a byte of
  // 0.
  const Case cases[] = {
    {"-presetmem=0x1ff", true, 0xff}, {"-presetmem=", true, 0}, {"-presetmem=017", true, 15},
    {"-presetmem=x", true, 0},        {"", false, 0},
  };
  for (Case const &c : cases)
    {
      ASSERT_EQ(memory_steps_with(c.cmdline), Sim_board::Outcome::Returned) << c.cmdline;
      EXPECT_EQ(state->preset, c.preset) << c.cmdline;
      EXPECT_EQ(state->preset_byte, c.byte) << c.cmdline;
    }
}

TEST_F(Memory_steps, WaitTakesAKeyFromTheSerialLine)
{
  Sim_board_config config;
  config.keys = {'x'};
  config.idle_key = -1; // only the one key ever arrives
  ASSERT_EQ(memory_steps_with("-wait", config), Sim_board::Outcome::Returned);
  // The wait comes before the banner, so its two lines open the output.
  EXPECT_THAT(serial(), StartsWith("\nZq Bootstrapper is waiting for key input to continue...\n"
                                   "    ...going on.\n"
                                   + banner()));
}

TEST_F(Memory_steps, NoserialSilencesEverythingAndTellsTheKernel)
{
  Sim_board_config quiet;
  quiet.idle_key = -1; // a wait on the serial line would never end
  // -noserial wins over -wait in either order. The name is matched as a prefix, so "-noserialx"
  // works too, but it must begin a word, as the run after this loop shows.
  for (const char *cmdline : {"-noserial", "-wait -noserial", "-noserial -wait", "-noserialx"})
    {
      ASSERT_EQ(memory_steps_with(cmdline, quiet), Sim_board::Outcome::Returned) << cmdline;
      EXPECT_EQ(board->serial(), "") << cmdline;
      EXPECT_EQ(options_template.boot_flags & ZQ_KOPT_NOSERIAL, ZQ_KOPT_NOSERIAL) << cmdline;
      EXPECT_EQ(spans(ram), (std::vector<Span>{{0, 0x3bffffff}})) << "the steps still run";
    }

  ASSERT_EQ(memory_steps_with("x-noserial"), Sim_board::Outcome::Returned);
  EXPECT_THAT(serial(), StartsWith(banner()));
  // The runs above set this flag in the global template; a later run without the option must not
  // inherit it.
  EXPECT_EQ(options_template.boot_flags & ZQ_KOPT_NOSERIAL, 0u);
}

TEST_F(Memory_steps, NoserialPanicResetsWithoutWaiting)
{
  Sim_board_config quiet;
  quiet.idle_key = -1;
  // The bad module address is only a means to cause a panic. As no key ever arrives, reaching
  // Reset proves that the prompt did not wait for one.
  make_board("-noserial -modaddr -1", quiet);
  EXPECT_EQ(board->boot(), Sim_board::Outcome::Reset);
  EXPECT_EQ(board->serial(), "");
}

// ------------------------------------------------------------ the simulated boards

using Sim_board_runs = Memory_steps;

TEST_F(Sim_board_runs, Pi5WithoutDeviceTreeNeedsCommandLineRam)
{
  Sim_board_config pi5;
  pi5.model = Board_model::Rpi5;
  make_board("", pi5);
  ASSERT_EQ(board->boot(), Sim_board::Outcome::Reset) << "reset through PSCI";
  EXPECT_EQ(serial(),
            banner() + "This platform needs a device tree, please provide one." + reset_prompt);
  // Exactly one SMC is made, the reset itself.
  EXPECT_EQ(board->cpu().smc_calls, (std::vector<std::uint64_t>{0x84000009}));

  pi5.keys = {'y'};
  pi5.idle_key = -1;
  // With RAM from the command line the board is never asked for its own, so the missing device
  // tree does not matter. The one key also shows that input works on this board.
  ASSERT_EQ(memory_steps_with("-wait -mem=256M@0", pi5), Sim_board::Outcome::Returned);
  EXPECT_EQ(serial(), "\nZq Bootstrapper is waiting for key input to continue...\n"
                      "    ...going on.\n"
                        + banner()
                        + "  RAM: 0000000000000000 - 000000000fffffff: 262144kB\n"
                          "  Total RAM: 256MB\n");
  // As on the other board, the spin area is reserved only along with the board's own RAM.
  EXPECT_EQ(region_named(".mpspin"), nullptr);
  EXPECT_NE(region_named(".bootstrap"), nullptr);
}

TEST_F(Sim_board_runs, UnknownProcessorHaltsBeforeAnyOutput)
{
  make_board("");
  // The processor number must change before the run starts, because the probe inside it picks the
  // platform. With no match there is no serial port to write to, and the run halts instead of
  // resetting.
  board->cpu().set_midr(0x410fd070); // Cortex-A57: neither board's
  EXPECT_EQ(board->boot(), Sim_board::Outcome::Halted);
  EXPECT_EQ(board->serial(), "") << "the firmware console is not simulated";
}

TEST_F(Sim_board_runs, EnteringTheKernelEndsTheRun)
{
  make_board("");
  // Only the probe runs before the jump, since boot_kernel is called on plat. No banner or memory
  // step takes place.
  auto enter = [this] {
    probe_platforms(board->platforms(), Sim_board::platform_count);
    plat->boot_kernel(0x80000);
  };
  EXPECT_EQ(board->run(enter), Sim_board::Outcome::Kernel_entered);
  EXPECT_EQ(board->kernel_entry(), 0x80000u);

  // A kernel that comes back leads to the reset prompt.
  board->cpu().on_call = [](std::uint64_t) {};
  EXPECT_EQ(board->run(enter), Sim_board::Outcome::Reset);
  // A single line end precedes the prompt here. reset_prompt has two because its first one
  // finishes a panic message, and there is none in this run.
  EXPECT_EQ(serial(), "\n\033[1mKey press reboots...\033[m\nRebooting.\n\n");
}

}
