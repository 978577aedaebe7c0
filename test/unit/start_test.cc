// The start-up sequence after efi_init: probing in list order, the halt
// when no board fits, and the command line from the module information
// header reaching the boot driver.

#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "modules/boot_modules.h"
#include "boot/build_info.h"
#include "test/support/console_capture.h"
#include "test/support/module_rig.h"
#include "platform/platform.h"
#include "boot/start.h"

namespace {

// Where a test stops the boot once it has seen what it looks for.
struct Stop
{};

// A board that answers probe as told and notes what it is asked; its init
// may stop the run, and the boot driver's first board call always does.
class Probed_platform : public Platform
{
public:
  Probed_platform(const char *name, bool fits, std::vector<std::string> &log)
  : _name(name), _fits(fits), _log(log)
  {}

  bool probe() override
  {
    _log.push_back(std::string("probe ") + _name);
    return _fits;
  }
  void init() override
  {
    _log.push_back(std::string("init ") + _name);
    if (stop_in_init)
      throw Stop{};
  }
  void add_internal_modules(Internal_module_list &) override { throw Stop{}; }

  void setup_memory_map() override {}
  Boot_modules_image_mode &modules() override { return _modules; }
  void setup_kernel_config(zq_kernel_info_t *) override {}
  void setup_kernel_options(zq_kernel_options_t *) override {}
  void reserve_cpu_boot() override {}
  [[noreturn]] void boot_kernel(std::uint64_t) override { throw Stop{}; }
  void reboot() override { throw Stop{}; }

  bool stop_in_init = true;

private:
  const char *_name;
  bool _fits;
  std::vector<std::string> &_log;
  Boot_modules_image_mode _modules;
};

class StartBoot : public ::testing::Test
{
protected:
  ~StartBoot() override
  {
    plat = nullptr;
    mod_header = nullptr;
  }

  std::vector<std::string> log;
  Probed_platform no_a{"no_a", false, log};
  Probed_platform no_b{"no_b", false, log};
  Probed_platform yes_a{"yes_a", true, log};
  Probed_platform yes_b{"yes_b", true, log};
};

}

TEST_F(StartBoot, FirstFittingBoardInListOrderIsSelectedAndInitialised)
{
  Console_capture console;
  Platform *const list[] = {nullptr, &no_a, nullptr, &yes_a, &yes_b};
  EXPECT_THROW(start_boot(list, 5), Stop);
  EXPECT_EQ(log, (std::vector<std::string>{"probe no_a", "probe yes_a", "init yes_a"}));
  EXPECT_EQ(plat, &yes_a);
}

TEST_F(StartBoot, NoFittingBoardHaltsWithoutTouchingTheModules)
{
  Console_capture console;
  auto *untouched = reinterpret_cast<Mod_header *>(0x1238);
  mod_header = untouched;
  Platform *const list[] = {&no_a, nullptr, &no_b};
  EXPECT_THROW(start_boot(list, 3), Halted);
  EXPECT_EQ(log, (std::vector<std::string>{"probe no_a", "probe no_b"}));
  EXPECT_EQ(plat, nullptr);
  EXPECT_EQ(mod_header, untouched);
  // Out without a line end of its own, and nothing after it: no prompt.
  EXPECT_EQ(console.uart.text(), "No platform found, hangup.");
}

TEST_F(StartBoot, EmptyListHalts)
{
  Console_capture console;
  EXPECT_THROW(start_boot(nullptr, 0), Halted);
  EXPECT_EQ(console.out(), "No platform found, hangup.");
}

TEST_F(StartBoot, BootDriverGetsTheCommandLineOfTheModuleHeader)
{
  for (std::string cmdline : {"-wait -modaddr 0x2000000", ""})
    {
      Module_rig rig;
      Pack_input input;
      input.bootstrap_cmdline = cmdline;
      input.modules.push_back(module_spec(Mod_info::Kernel, "ombrel", {1, 2, 3}));
      rig.pack(input, false);
      // The rig has located the header already; start_boot must do it itself.
      mod_header = nullptr;
      rig.console.uart.clear();

      yes_a.stop_in_init = false;
      Platform *const list[] = {&yes_a};
      EXPECT_THROW(start_boot(list, 1), Stop);

      // "-wait" is the boot driver's first visible reaction to its command line.
      std::string waiting = "\nZq Bootstrapper is waiting for key input to continue...\n"
                            "    ...going on.\n";
      std::string banner = std::string("\nZq Bootstrapper\n") + build_line + "\n";
      EXPECT_EQ(rig.console.out(), (cmdline.empty() ? "" : waiting) + banner) << cmdline;
    }
}
