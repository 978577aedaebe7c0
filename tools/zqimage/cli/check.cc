// zqimage check: what the boot of a packed image would stumble over.
#include <cstdio>
#include "tools/host/image_checks.h"
#include "tools/host/sdcard.h"
#include "tools/zqimage/cli/board_check.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

class Check_command : public Subcommand
{
public:
  explicit Check_command(CLI::App &tool)
  : Subcommand(tool, "check",
               "Reports where the boot of IMAGE will fail or surprise: no kernel, the\n"
               "kernel not the first of kernel, root pager and root task, an ELF file\n"
               "the boot refuses or not for AArch64, a kernel without an info page or\n"
               "options record where the boot looks, \"nodes\" values the nodes rule\n"
               "rejects, unknown or malformed options in the bootstrapper's command\n"
               "line, limits of the module list and the region lists the image meets.\n"
               "Exit status 1 on any finding. zqimage pack makes the same checks.\n"
               "With --board the image also boots in the simulator under that board's\n"
               "firmware, as zqimage sdcard checks it: no room for the image, the text\n"
               "the boot stops with (a kernel linked outside the RAM, more modules than\n"
               "the module list holds on that board, ...), a kernel placed over the\n"
               "firmware's memory.")
  {
    add_image_argument(app_, path_);
    app_
      .add_option("--board", board_.board,
                  "also boot the image on this board's simulated firmware:\n"
                  "rpi3, rpi4 or rpi5")
      ->type_name("BOARD")
      ->check(CLI::IsMember({"rpi3", "rpi4", "rpi5"}));
    app_
      .add_option("--firmware", board_.firmware,
                  "with --board: the firmware of the board's card\n"
                  "(u-boot-2023.01 or u-boot-2025.01; default: what\n"
                  "zqimage sdcard puts on the board's card)")
      ->type_name("NAME")
      ->check(CLI::IsMember(
        std::vector<std::string>(std::begin(sd_card_firmwares), std::end(sd_card_firmwares))));
    app_
      .add_option("--dtb", board_.tree_path,
                  "the device tree the board's firmware hands over\n"
                  "(default: the board model's from zqimage's data\n"
                  "directory; the rpi5 needs one)")
      ->type_name("FILE");
    board_.tree_folders = card_tree_folders(default_data_dir());
  }

  int run() override
  {
    Packed_image const image = read_image(path_);
    std::vector<std::string> findings = check_image(image);
    if (!board_.board.empty())
      for (std::string &f : check_on_board(image, board_))
        findings.push_back(std::move(f));
    image.source->check_intact(); // what a file that shrank read as is no finding
    for (std::string const &f : findings)
      std::fprintf(stderr, "zqimage: '%s': %s\n", path_.c_str(), f.c_str());
    if (!findings.empty())
      return 1;
    if (board_.board.empty())
      std::printf("%s: no findings in the image; what a board makes of it (its RAM, where its "
                  "firmware loads the image, the text the boot stops with) is judged with "
                  "--board BOARD\n",
                  path_.c_str());
    else
      std::printf("%s: no findings\n", path_.c_str());
    return 0;
  }

private:
  std::string path_;
  Board_check board_;
};

}

std::unique_ptr<Subcommand> make_check_command(CLI::App &tool)
{
  return std::make_unique<Check_command>(tool);
}
