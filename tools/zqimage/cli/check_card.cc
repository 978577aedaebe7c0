// zqimage check-card: a card image read as each board's firmware reads it
// (hostlib/card_check.h).
#include <cstdio>
#include "hostlib/card_check.h"
#include "hostlib/host_io.h"
#include "hostlib/sdcard.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// The raw string is shown with the line breaks it has here, so new text must be wrapped by hand.
// It may hold quotes, but a closing parenthesis directly followed by a quote would end it.
const char check_card_help[]
  = R"(For each model of the board catalogue, the card is read in the order the
board reads it: the MBR partition table and its first partition, a FAT file
system; the files the boot ROM or EEPROM loads first (bootcode.bin,
start.elf, fixup.dat on the Pi 3, start4.elf, fixup4.dat on the Pi 4,
config.txt on the Pi 5); config.txt under the model's filters ([pi3],
[pi4], [cm5], [all], ...): kernel=, device_tree=, and the console settings
(enable_uart=1 for the mini UART, on the Pi 3 the core clock pinned with
core_freq=250 and core_freq_min=250); the tree the firmware loads by the
model's name (on the Pi 5 for each stepping); whether the U-Boot build
kernel= names runs on the model, and its boot script where it needs one;
and EFI/BOOT/BOOTAA64.EFI as a packed image; on a card with Secure Boot
(sdcard --secure-boot), the owner's keys in U-Boot's key slot and whether
its db takes the image's signature. A model not served, such as the CM3,
says why. QEMU's boards start U-Boot themselves and read only
U-Boot's files.

Each line says the card boots the model to the image, or the first step
that fails and why. "unproven" marks what a verdict rests on that rests on
documentation alone, not on a board: the tree name the firmware loads on a
D0 board, U-Boot on a D0 board, the memory a board's firmware reports.
U-Boot is known by comparing kernel= with zqimage's own builds (in the data
directory); another is not read further, and says so.

Exit status 0 when the card boots the model (--model), or at least one
model; 1 otherwise, and for a file that is no card image.)";

// The card's partition is copied into a temporary directory, and the models are then judged on
// those copied files, with one line printed per verdict.
class Check_card_command : public Subcommand
{
public:
  explicit Check_card_command(CLI::App &tool)
  : Subcommand(tool, "check-card",
               "Reads an SD card image as each Raspberry Pi model's firmware reads it\n"
               "and prints one line per model: it boots to the image, or why not.")
  {
    // Set before the option is bound, so the value stands unless --data-dir replaces it.
    _data_dir = default_data_dir();
    _app.add_option("--model", _model, "only this model of the board catalogue")
      ->type_name("MODEL");
    // The directory has two users: _data_dir goes to check_card_files(), and each() hands the same
    // value to Board_catalogue. trigger_on_parse() makes that happen as soon as the option is
    // read, well before run() asks for the catalogue.
    _app
      .add_option("--data-dir", _data_dir,
                  "zqimage's own boot files, by which U-Boot is known\n"
                  "(default: share/zqimage beside the directory of the\n"
                  "zqimage program)")
      ->type_name("DIR")
      ->each(Board_catalogue::use_data_dir)
      ->trigger_on_parse();
    _app.add_option("CARD", _card, "a card image")->required()->type_name("");
    _app.footer(check_card_help);
  }

  int run() override
  {
    Board_catalogue const &catalogue = Board_catalogue::installed();
    // With --model the list has one entry, so the exit status rests on that model alone; otherwise
    // it has every model, in catalogue order.
    std::vector<Board_model_entry const *> models;
    if (!_model.empty())
      models.push_back(&catalogue.model(_model));
    else
      for (Board_model_entry const &m : catalogue.models())
        models.push_back(&m);

    // Must stay in scope until the loop below ends, since the verdicts are drawn from files under
    // it.
    Temp_dir work("zqimage-check-card");
    // A directory of its own for the card's files: copy_card_partition() is also given the
    // directory above, and anything put there must not look like part of the card.
    std::filesystem::path root = work.path() / "root";
    std::filesystem::create_directory(root);
    copy_card_partition(_card, root, work.path());
    bool boots = false;
    for (Card_verdict const &v : check_card_files(root, catalogue, models, _data_dir))
      {
        std::printf("%s\n", verdict_line(v).c_str());
        // Once true it stays true: verdicts of fails, boots, fails give false, true, true and so
        // exit status 0. With no verdict at all it stays false and the status is 1.
        boots = boots || v.state == Card_verdict::State::boots;
      }
    return boots ? 0 : 1;
  }

private:
  std::string _card, _model, _data_dir;
};

}

std::unique_ptr<Subcommand> make_check_card_command(CLI::App &tool)
{
  return std::make_unique<Check_card_command>(tool);
}
