// Predictions of a board's boot from a simulated one: every way the boot of
// an image fails on a board, told before a card is written, and nothing for
// an image the board boots.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "sim/boot_prediction.h"
#include "test/support/elf_builder.h"
#include "test/support/module_rig.h"
#include "test/support/test_kernel.h"
#include "test/unit/dt_fixtures.h"
#include "hostlib/bare_image.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a small ELF file with one segment of 0x800 pattern bytes placed at `base`, which is also
// the entry point. Callers must pick bases that keep clear of each other and of the kernel.
Bytes program(std::uint64_t base)
{
  Elf_spec elf;
  elf.entry = base;
  elf.segments.push_back(Elf_segment{1, 5, base, 0, pattern_bytes(0x800), 0, 0x1000});
  return build_elf(elf);
}

// The defaults describe an image that boots on each board tested here. The cases below fill this
// struct by position, so reordering the members silently changes them: {0x200000, 125, 100, ""} is
// 125 data modules of 100 bytes with an empty command line.
struct Image_spec
{
  std::uint64_t kernel_base = 0x200000;
  unsigned data_modules = 1;
  std::size_t data_size = 100;
  std::string cmdline;
};

// Packs kernel, pager and root task first, then the data modules, so an image holds data_modules +
// 3 modules: 125 gives 128. Only the kernel's address follows the spec; the other two programs
// stay at 0x800000 and 0x900000.
Memory_bytes image(Image_spec const &spec)
{
  Test_kernel_spec kernel;
  kernel.base = spec.kernel_base;
  Pack_input in;
  in.bootstrap_cmdline = spec.cmdline;
  in.modules
    = {module_spec(1, "ombrel", build_test_kernel(kernel).file),
       module_spec(2, "anchor", program(0x800000)), module_spec(3, "roottask", program(0x900000))};
  // The data modules share one name and differ only in position. A data_size of 0 would bring in a
  // different failure, since the boot refuses empty modules.
  for (unsigned i = 0; i < spec.data_modules; ++i)
    in.modules.push_back(module_spec(0, "rom/data", Bytes(spec.data_size, 'd')));
  return Memory_bytes(pack_image(make_bare_image(), in));
}

// The firmware's RAM of 0 is the board's own.
Sim_board_config board(Board_model model, std::uint32_t firmware_ram = 0)
{
  Sim_board_config c = default_board_config(model);
  // Zero keeps the default, so a case can't ask for a board without firmware RAM.
  if (firmware_ram)
    c.vc_ram_size = firmware_ram;
  if (model == Board_model::Rpi5)
    {
      // The tree costs the Pi 5 one more module record: 125 data modules make 128 records on the
      // Pi 3 but 129 here, one over the limit. The bytes are copied because `tree` ends with this
      // block.
      Dtb tree = Dtb::fixture("rpi5_board");
      c.dtb.assign(tree.bytes(), tree.bytes() + tree.size);
    }
  return c;
}

// Gives "" for no findings, so comparing with "" checks that there are none and prints them all
// when there are some.
std::string joined(std::vector<std::string> const &findings)
{
  std::string all;
  for (std::string const &f : findings)
    all += f + "\n";
  return all;
}

TEST(Boot_prediction, AnImageEveryBoardBootsHasNoFindings)
{
  for (Board_model model : {Board_model::Rpi3, Board_model::Rpi4, Board_model::Rpi5})
    EXPECT_EQ(joined(predict_boot(image({}), board(model))), "") << board_name(model);
}

// Each failure as the board meets it: the one sentence, with the boot's own
// text where it stops.
TEST(Boot_prediction, EachFailureInItsOwnWords)
{
  // The module counts are chosen to reach different limits. 197 data modules make 200, over the
  // list's 128; 254 make 257 and 295 make 298, which exceed 128 as well but must report the
  // sorter's and the region list's stop instead.
  struct Case
  {
    const char *what;
    Image_spec image;
    Board_model model;
    const char *finding;
    std::uint32_t firmware_ram; // 0: the board's
  } const cases[] = {
    {"linked outside the RAM",
     {0x80000000, 1, 100, ""},
     Board_model::Rpi3,
     "an ELF segment is linked outside the board's RAM: link it inside the RAM; the boot stops "
     "with \"Binary outside memory\" (Binary region: 80000000 - 80003000; RAM: "
     "0000000000000000 - 000000003bffffff: 983040kB)",
     0},
    {"linked over U-Boot",
     {0x3b000000, 1, 100, ""},
     Board_model::Rpi3,
     "the kernel's segment 'ombrel' [0x3b000000, ",
     0},
    {"over U-Boot, reserved",
     {0x3b000000, 1, 100, "-reservefw"},
     Board_model::Rpi3,
     "the boot stops with \"region overlap: New region for list regions:",
     0},
    {"the Pi 5's tree is one record too many",
     {0x200000, 125, 100, ""},
     Board_model::Rpi5,
     "the boot stops with \"pkg/bootstrap/server/src/startup:",
     0},
    {"more records than the module list holds",
     {0x200000, 197, 100, ""},
     Board_model::Rpi3,
     "Assertion `mbi->mods_count <= 128' failed.\"",
     0},
    {"the module list's limit in plain words",
     {0x200000, 197, 100, ""},
     Board_model::Rpi3,
     "the module list holds 128 records, and this boot makes more (the image's modules and the "
     "board's own, such as the Raspberry Pi 5's device tree): pack fewer modules; the boot stops "
     "with \"pkg/bootstrap/server/src/startup:",
     0},
    {"more modules than the sorter takes",
     {0x200000, 254, 100, ""},
     Board_model::Rpi4,
     "the boot stops with \"too much modules for module sorter\"",
     0},
    {"more regions than the list holds",
     {0x200000, 295, 100, ""},
     Board_model::Rpi3,
     "the boot stops with \"Bootstrap: add_nolimitcheck: Region overflow\"",
     0},
    {"modules moved over U-Boot",
     {0x200000, 1, 40u << 20, ""},
     Board_model::Rpi3,
     "the region 'Module' [0x",
     64u << 20},
    {"no room below U-Boot",
     {0x200000, 1, 50u << 20, ""},
     Board_model::Rpi3,
     "the firmware finds no room for the image's ",
     64u << 20},
  };
  for (Case const &c : cases)
    {
      std::vector<std::string> findings
        = predict_boot(image(c.image), board(c.model, c.firmware_ram));
      // Exactly one finding is required, so a failure must not bring follow-up findings along.
      // ASSERT also guards findings[0] below, and ends the whole test at the first case that
      // breaks it.
      ASSERT_EQ(findings.size(), 1u) << c.what << ":\n" << joined(findings);
      // A substring is enough, as several cases leave out addresses and source line numbers that
      // may shift.
      EXPECT_NE(findings[0].find(c.finding), std::string::npos) << c.what << ": " << findings[0];
      // The console's tabs (in the region lines) read as blanks.
      EXPECT_EQ(findings[0].find("\\x"), std::string::npos) << c.what << ": " << findings[0];
    }
  // 125 data modules are 128 records without a tree: the Pi 3 boots them.
  EXPECT_EQ(joined(predict_boot(image({0x200000, 125, 100, ""}), board(Board_model::Rpi3))), "");
}

}
