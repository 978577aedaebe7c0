// Probing: which board answers on which processor, the order in which the
// list is asked, the missing-board halt, and the defaults every board keeps.

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "test/support/console_capture.h"
#include "test/support/fake_cpu.h"
#include "options/options.h"
#include "platform/platform.h"
#include "platform/rpi.h"
#include "platform/rpi5.h"

namespace {

// A board that only says what was asked of it.
class Listed_board : public Platform
{
public:
  // `log` is held by reference and shared by the boards of a test, so one vector records the order
  // of calls across them. It has to outlive the boards.
  Listed_board(std::string name, bool fits, std::vector<std::string> &log)
  : _name(std::move(name)), _fits(fits), _log(log)
  {}

  void init() override { _log.push_back(_name + " init"); }
  bool probe() override
  {
    _log.push_back(_name + " probe");
    return _fits;
  }
  void setup_memory_map() override {}
  Boot_modules_image_mode &modules() override { return _provider; }
  void setup_kernel_config(zq_kernel_info_t *) override {}
  void setup_kernel_options(zq_kernel_options_t *) override {}
  void reserve_cpu_boot() override {}
  // The function must not return to its caller, and halting the fake processor leaves it by an
  // exception.
  void boot_kernel(std::uint64_t) override { cpu().halt(); }

private:
  std::string _name;
  bool _fits;
  std::vector<std::string> &_log;
  Boot_modules_image_mode _provider;
};

struct Probing : ::testing::Test
{
  // Starting from null lets the test without a fitting board show that a failed search leaves
  // `plat` unset.
  void SetUp() override { plat = nullptr; }
  void TearDown() override { plat = nullptr; }

  Console_capture console;
  std::vector<std::string> log;
};

TEST_F(Probing, FirstFittingBoardIsSelectedAndInitialisedAlone)
{
  Listed_board no("no", false, log), yes("yes", true, log), also("also", true, log);
  // Null entries stand at the front and in the middle: they must be stepped over, neither called
  // nor taken as the end of the list.
  Platform *const list[] = {nullptr, &no, nullptr, &yes, &also};
  probe_platforms(list, 5);
  EXPECT_EQ(plat, &yes);
  // `also` would fit too but has no entry at all: the search stops at the first board that says
  // yes, and init runs on that board alone, after its probe.
  EXPECT_EQ(log, (std::vector<std::string>{"no probe", "yes probe", "yes init"}));
  EXPECT_EQ(console.out(), "");
}

TEST_F(Probing, NoFittingBoardHaltsAfterPushingOutTheMessage)
{
  Listed_board a("a", false, log), b("b", false, log);
  Platform *const list[] = {&a, nullptr, &b};
  EXPECT_THROW(probe_platforms(list, 3), Halted);
  EXPECT_EQ(plat, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"a probe", "b probe"}));
  // On the device already, without a line end of its own.
  EXPECT_EQ(console.uart.text(), "No platform found, hangup.");
}

TEST_F(Probing, EmptyListHalts)
{
  // With a length of 0 the null list pointer must not be read.
  EXPECT_THROW(probe_platforms(nullptr, 0), Halted);
  EXPECT_EQ(console.uart.text(), "No platform found, hangup.");
}

struct Probe_case
{
  std::uint64_t midr;
  bool rpi5; // otherwise the Raspberry Pi 3/4 board answers
};

class BoardProbe : public ::testing::TestWithParam<Probe_case>
{};

// The two expectations are complements, so a processor claimed by both boards fails the test just
// as one claimed by neither does.
TEST_P(BoardProbe, ExactlyOneBoardFitsEachProcessor)
{
  Fake_cpu cpu;
  cpu.set_midr(GetParam().midr);
  Platform_rpi rpi;
  Platform_rpi5 rpi5;
  // A board may be probed and then not chosen, so a probe must leave no trace in the global
  // options or in the board's own peripheral base.
  Options_template before = options_template;
  EXPECT_EQ(rpi5.probe(), GetParam().rpi5);
  EXPECT_EQ(rpi.probe(), !GetParam().rpi5);
  // Probing changes nothing.
  EXPECT_EQ(rpi.periph_base, 0u);
  EXPECT_EQ(std::memcmp(&before, &options_template, sizeof before), 0);
}

// The top byte is the implementer, bits 4 to 15 the part number, bits 20 to 23 the variant and
// bits 0 to 3 the revision. In 0x414fd0b1 that gives implementer 0x41, part 0xd0b, variant 4 and
// revision 1, or r4p1. Implementer and part decide, while variant and revision may take any value.
INSTANTIATE_TEST_SUITE_P(
  Midr, BoardProbe,
  ::testing::Values(Probe_case{0x410fd034, false}, // Cortex-A53 r0p4 (Pi 3)
                    Probe_case{0x410fd083, false}, // Cortex-A72 r0p3 (Pi 4)
                    Probe_case{0x414fd0b1, true},  // Cortex-A76 r4p1 (Pi 5)
                    Probe_case{0x410fd0b0, true},  // Cortex-A76 r0p0
                    Probe_case{0x41ffd0bf, true},  // any variant and revision
                    Probe_case{0x410fd070,
                               false}, // Cortex-A57: the Pi 3/4 board rejects it in init
                    Probe_case{0x420fd0b0, false},   // another implementer
                    Probe_case{0x410fd0c0, false})); // the next part number

TEST(PlatformList, RaspberryPi5IsAskedFirst)
{
  ASSERT_EQ(platform_list_size, 2u);
  // The list holds base pointers, so the cast is what tells which board stands at which place.
  EXPECT_NE(dynamic_cast<Platform_rpi5 *>(platform_list[0]), nullptr);
  EXPECT_NE(dynamic_cast<Platform_rpi *>(platform_list[1]), nullptr);

  Fake_cpu cpu;
  cpu.set_midr(0x414fd0b1);
  EXPECT_TRUE(platform_list[0]->probe());
  cpu.set_midr(0x410fd034);
  EXPECT_FALSE(platform_list[0]->probe());
  EXPECT_TRUE(platform_list[1]->probe());
}

// A template and not a function on Platform, because the static_cast below needs the concrete
// board type, which is what derives from the module provider.
template <typename Board> void expect_platform_defaults(Board &board)
{
  // The addresses include zero, one above 4 GiB and all ones, so a translation that truncated to
  // 32 bits or added an offset would show.
  for (std::uint64_t a : {0ull, 0x1000ull, 0x3ab25000ull, 0x1ffffffffull, ~0ull})
    {
      EXPECT_EQ(board.to_phys(a), a);
      EXPECT_EQ(board.to_virt(a), a);
    }
  EXPECT_EQ(board.num_nodes(), 1u);
  EXPECT_EQ(board.first_node(), 0u);
  EXPECT_EQ(board.current_node(), board.first_node());
  EXPECT_EQ(board.unused_slot_19(), 0u);
  Boot_modules_image_mode &provider = board.modules();
  EXPECT_EQ(&board.modules(), &provider);
  // The board is its own module provider: modules() returns its base subobject, the same one at
  // each call.
  EXPECT_EQ(&provider, static_cast<Boot_modules_image_mode *>(&board));
  // The kernel's features have not been scanned yet, so no level is known.
  EXPECT_EQ(board.kernel_type, EL_Support::Unknown);
}

TEST(PlatformDefaults, BothBoardsDescribeOneNodeWithIdentityAddresses)
{
  Fake_cpu cpu;
  Platform_rpi rpi;
  Platform_rpi5 rpi5;
  expect_platform_defaults(rpi);
  expect_platform_defaults(rpi5);
}

TEST(PlatformDefaults, DefaultRebootSpinsAndTheHooksDoNothing)
{
  Fake_cpu cpu;
  std::vector<std::string> log;
  Listed_board board("board", true, log);
  // The qualified name calls the base implementation directly, without virtual dispatch. Its
  // endless wait ends in Halted on the fake processor.
  EXPECT_THROW(board.Platform::reboot(), Halted);
  Internal_module_list internals;
  board.add_internal_modules(internals);
  EXPECT_EQ(internals.first, nullptr);
  EXPECT_EQ(internals.count, 0u);
  board.post_memory_setup();
  // The default hook must accept a null page, as it does nothing with it.
  board.finish_node_kip(nullptr);
  EXPECT_TRUE(cpu.log.empty());
}

}
