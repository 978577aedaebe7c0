// panic, assert_fail, boot_exit and reboot_platform: their texts, the order
// of message, key wait and reset, and the ends without a platform or device.

#include <string>
#include <gtest/gtest.h>
#include "console/console.h"
#include "console/panic.h"
#include "test/support/console_capture.h"
#include "platform/platform.h"

namespace {

struct Reset
{};

// A board whose reset is observable: it notes the reset in the device's
// text, then either throws Reset or, as a failing reset would, returns.
class Resetting_platform : public Platform
{
public:
  explicit Resetting_platform(Capture_uart &uart) : _uart(uart) {}

  void init() override {}
  void setup_memory_map() override {}
  Boot_modules_image_mode &modules() override { return _modules; }
  bool probe() override { return true; }
  void setup_kernel_config(zq_kernel_info_t *) override {}
  void setup_kernel_options(zq_kernel_options_t *) override {}
  void reserve_cpu_boot() override {}
  [[noreturn]] void boot_kernel(std::uint64_t) override { throw Reset{}; }

  void reboot() override
  {
    ++resets;
    _uart.write("<reset>", 7, true);
    if (!reset_returns)
      throw Reset{};
  }

  unsigned resets = 0;
  bool reset_returns = false;

private:
  Capture_uart &_uart;
  Boot_modules_image_mode _modules;
};

// A device that marks in its text where a key was handed out.
class Marking_uart : public Capture_uart
{
public:
  int read_char(bool blocking) override
  {
    int k = Capture_uart::read_char(blocking);
    if (k != -1)
      write("<key>", 5, true);
    return k;
  }
};

const std::string prompt = "\n\033[1mKey press reboots...\033[m\n";
const std::string after_key = "Rebooting.\n\n";

class Panic : public ::testing::Test
{
protected:
  Panic()
  {
    set_console_device(&uart);
    plat = &board;
  }
  ~Panic() override { plat = nullptr; }

  Console_capture console; // empty buffer, fake processor; device replaced below
  Marking_uart uart;
  Resetting_platform board{uart};
};

}

TEST_F(Panic, FailedAssertionReportsThenWaitsForKeyThenResets)
{
  uart.keys = {-1, -1, 'k'};
  EXPECT_THROW(assert_fail("size > 0", "pkg/bootstrap/server/src/region.h", 42,
                           "Region Region::start_size(...)"),
               Reset);
  EXPECT_EQ(uart.lines(), "pkg/bootstrap/server/src/region.h:42: Region Region::start_size(...): "
                          "Assertion `size > 0' failed.\n"
                          "Assertion\n"
                            + prompt + "<key>" + after_key + "<reset>");
  EXPECT_EQ(board.resets, 1u);
  // On the device every line feed arrives after a carriage return.
  EXPECT_EQ(uart.text().find("failed.\r\nAssertion\r\n\r\n\033[1m"), uart.text().find("failed."));
}

TEST_F(Panic, AssertionWithoutFunctionNamesItSo)
{
  EXPECT_THROW(assert_fail("x", "f.cc", 7, nullptr), Reset);
  EXPECT_EQ(uart.lines().rfind("f.cc:7: ?function?: Assertion `x' failed.\n", 0), 0u);
}

TEST_F(Panic, MessageIsFormattedAndEndedByOneLineFeed)
{
  EXPECT_THROW(panic("Module %hu '%s' empty, modules must not have zero size.", 3, "rtc"), Reset);
  EXPECT_EQ(uart.lines(), "Module 3 'rtc' empty, modules must not have zero size.\n" + prompt
                            + "<key>" + after_key + "<reset>");
}

TEST_F(Panic, MessageEndingInLineFeedLeavesAnEmptyLine)
{
  EXPECT_THROW(panic("Bogus '-modaddr 0x%lx' parameter\n", ~0ul), Reset);
  EXPECT_EQ(uart.lines().rfind("Bogus '-modaddr 0xffffffffffffffff' parameter\n\n" + prompt, 0),
            0u);
}

TEST_F(Panic, PendingPartialLineComesOutBeforeTheMessage)
{
  Stdio::printf("  Loading ");
  EXPECT_THROW(panic("ELF broken"), Reset);
  EXPECT_EQ(uart.lines().rfind("  Loading ELF broken\n", 0), 0u);
}

TEST_F(Panic, BootExitShowsOnlyThePrompt)
{
  EXPECT_THROW(boot_exit(-100), Reset);
  EXPECT_EQ(uart.lines(), prompt + "<key>" + after_key + "<reset>");
}

TEST_F(Panic, WithoutDeviceNothingIsShownAndTheResetFollowsAtOnce)
{
  uart.idle_key = -1; // a key read from the device would throw No_key
  set_console_device(nullptr);
  EXPECT_THROW(panic("unseen %d", 1), Reset);
  EXPECT_EQ(uart.lines(), "<reset>");
}

TEST_F(Panic, ResetThatReturnsEndsInHalt)
{
  board.reset_returns = true;
  EXPECT_THROW(reboot_platform(), Halted);
  EXPECT_EQ(board.resets, 1u);
}

TEST_F(Panic, WithoutPlatformTheProcessorHalts)
{
  plat = nullptr;
  EXPECT_THROW(panic("early"), Halted);
  EXPECT_EQ(uart.lines(), "early\n" + prompt + "<key>" + after_key);
}
