// zqimage check: what the boot of a packed image would stumble over.
#include <cstdio>
#include "hostlib/image_checks.h"
#include "hostlib/sdcard.h"
#include "tools/zqimage/cli/board_check.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// The board family a check is for: --board's, else --model's; empty: every
// board.
std::vector<std::string> checked_boards(Board_request const &request)
{
  // --board wins when both options are given, so check_image() is then told of that family alone,
  // whatever family the model belongs to.
  if (!request.board.empty())
    return {request.board};
  // With neither option this returns before the catalogue is asked for, so a plain check does not
  // come to depend on it here.
  if (request.model.empty())
    return {};
  // Names are compared exactly and the result is the family, not the model: --model 4-b gives
  // {"rpi4"}, the same list as --board rpi4.
  for (Board_model_entry const &m : Board_catalogue::installed().models())
    if (m.name == request.model)
      return {m.family->name};
  return {}; // a model the catalogue has not: check_on_board refuses it
}

// The catalogue's models for the help; the help of a broken catalogue says so.
std::string catalogue_models()
{
  // The constructor calls this while it puts the help text together. A Host_error let through
  // would keep the command from being made, even for a check that names no board, so the message
  // takes the place of the model names.
  try
    {
      return Board_catalogue::installed().model_names();
    }
  catch (Host_error const &e)
    {
      return "(" + e.message + ")";
    }
}

// Parsing fills _path and _board, then run() gathers findings from two sources: check_image(),
// which looks at the image alone, and check_on_board(), which boots it in the simulator when a
// board or model is named. Both go into one list, and that list alone decides between exit status
// 0 and 1.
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
               "A finding that applies only to some boards is left out under a\n"
               "--board (or --model) that is none of them.\n"
               "With --board the image also boots in the simulator under that board's\n"
               "firmware, as zqimage sdcard checks it: no room for the image, the text\n"
               "the boot stops with (a kernel linked outside the RAM, more modules than\n"
               "the module list holds on that board, ...), a kernel placed over the\n"
               "firmware's memory, a region written above the memory U-Boot maps.\n"
               "--board alone is the board's first model at its smallest size sold:\n"
               "rpi3 the Raspberry Pi 3 Model B (3-b, 1G), rpi4 the Raspberry Pi 4\n"
               "Model B with 1G (4-b), rpi5 the Raspberry Pi 5 with 2G (5-b, D0).\n"
               "--model names any model of the board catalogue, QEMU's among them:\n"
               "make run BOARD=rpi3 boots qemu-raspi3b (a Pi 3 Model B, 1G, revision\n"
               "0xa02082, 960M of ARM memory), BOARD=rpi4 qemu-raspi4b (a Pi 4 Model B,\n"
               "2G, revision 0xb03115, 960M of ARM memory). Models: " + catalogue_models() + ".")
  {
    // CLI11 keeps references to the members bound here and below and writes to them during
    // parsing, so the object must stay at its address until then.
    add_image_argument(_app, _path);
    _app
      .add_option("--board", _board.board,
                  "also boot the image on this board's simulated firmware:\n"
                  "rpi3, rpi4 or rpi5 (its first model at its smallest size)")
      ->type_name("BOARD")
      ->check(CLI::IsMember({"rpi3", "rpi4", "rpi5"}));
    // Unlike --board this has no fixed set of choices to check against, so a wrong name passes
    // parsing and is met only in run().
    _app
      .add_option("--model", _board.model,
                  "the same on this model of the board catalogue, its firmware\n"
                  "reporting what that model's reports (3-b, 4-b, 5-b,\n"
                  "qemu-raspi4b, ...)")
      ->type_name("MODEL");
    _app
      .add_option("--ram", _board.ram,
                  "with --model: the board's size, one of those it is sold\n"
                  "with (5-b: 2G, 4G, 8G, 16G); with --board: the RAM the\n"
                  "firmware reports, SIZE[K|M|G][@BASE]")
      ->type_name("SIZE");
    _app
      .add_option("--revision", _board.revision,
                  "the board revision code (with --model: one of its own)")
      ->type_name("N");
    // Building this option does not fail over an unreadable catalogue: card_firmware_choices()
    // falls back to a general phrase, and Card_firmware_choice looks the names up only when a
    // value or the help is asked for. With two firmwares, a and b, the text reads "a or b".
    _app
      .add_option("--firmware", _board.firmware,
                  "with --board or --model: the firmware of the board's card\n("
                    + card_firmware_choices(" or ")
                    + "; default: what\n"
                      "zqimage sdcard puts on the board's card)")
      ->type_name("NAME")
      ->check(Card_firmware_choice());
    _app
      .add_option("--dtb", _board.tree,
                  "the device tree the board's firmware hands over\n"
                  "(default: the model's from zqimage's data directory)")
      ->type_name("FILE");
    // There is no option for this directory here, so the device trees and boot files are looked
    // for in the default place.
    _board.data_dir = default_data_dir();
    _board.pi34_tree = true;
  }

  int run() override
  {
    Packed_image const image = read_image(_path);
    std::vector<std::string> findings = check_image(image, checked_boards(_board));
    // Either option is enough to start the simulated boot. The other board options only refine it,
    // so on their own they are refused as a usage error below rather than silently ignored.
    if (!_board.board.empty() || !_board.model.empty())
      {
        // Looked up only on this path, so a check without a board does not ask for the tree
        // folders.
        _board.tree_folders = card_tree_folders(_board.data_dir);
        std::vector<std::string> notes;
        // These findings already begin with the board's name, so they can join those of
        // check_image() and still be told apart.
        for (std::string &f : check_on_board(image, _board, &notes))
          findings.push_back(std::move(f));
        // Notes go to standard output and stay out of the findings, so they leave the exit status
        // as it is.
        for (std::string const &n : notes)
          std::printf("%s: note: %s\n", _path.c_str(), n.c_str());
      }
    else if (!_board.ram.empty() || !_board.revision.empty() || !_board.tree.empty()
             || !_board.firmware.empty())
      throw Host_error{"--ram, --revision, --firmware and --dtb go with --board or --model",
                       Host_error::Usage};
    // Placed after both checks, which read the image, and before the first finding is printed.
    image.source->check_intact(); // what a file that shrank read as is no finding
    for (std::string const &f : findings)
      std::fprintf(stderr, "zqimage: '%s': %s\n", _path.c_str(), f.c_str());
    if (!findings.empty())
      return 1;
    // Without a board the message claims less: only the image was judged, not how a board would
    // load and start it.
    if (_board.board.empty() && _board.model.empty())
      std::printf("%s: no findings in the image; what a board makes of it (its RAM, where its "
                  "firmware loads the image, the text the boot stops with) is judged with "
                  "--board BOARD or --model MODEL\n",
                  _path.c_str());
    else
      std::printf("%s: no findings\n", _path.c_str());
    return 0;
  }

private:
  std::string _path;
  // An empty text in a field means its option was not given; run() and checked_boards() both rely
  // on this, so a default must not be put into board, model, ram, revision, tree or firmware.
  Board_request _board;
};

}

std::unique_ptr<Subcommand> make_check_command(CLI::App &tool)
{
  return std::make_unique<Check_command>(tool);
}
