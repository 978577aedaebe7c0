// zqimage sdcard: a packed image becomes an SD card image a Raspberry Pi
// boots as it is (tools/host/sdcard.h).
#include "tools/host/host_io.h"
#include "tools/host/sdcard.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

const char sdcard_help[] = R"(The disk holds one bootable FAT32 partition with the packed image as
EFI/BOOT/BOOTAA64.EFI, unchanged (a signed image stays signed). For rpi3 and
rpi4 it also holds the Raspberry Pi firmware (bootcode.bin, start*.elf,
fixup*.dat), config.txt (64-bit mode, the mini UART on GPIO 14/15), the
board's device tree, U-Boot and U-Boot's boot script boot.scr, which starts
the image; they come from zqimage's data directory, by default share/zqimage
beside the directory zqimage is installed in. zqimage brings no boot files
for rpi5: --firmware-dir names a directory of your own (for instance a UEFI
firmware for the board with its config.txt), whose files go onto the
partition as they are. The disk's size is a power of two, as emulators
demand of an SD card.)";

class Sdcard_command : public Subcommand
{
public:
  explicit Sdcard_command(CLI::App &tool)
  : Subcommand(tool, "sdcard",
               "Writes an SD card image for a Raspberry Pi board that boots the packed\n"
               "image PACKED.efi. OUT is written completely or not at all.")
  {
    input_.data_dir = default_data_dir();
    app_.add_option("--board", input_.board, "the board: rpi3, rpi4 or rpi5")
      ->required()
      ->type_name("BOARD")
      ->check(CLI::IsMember(
        std::vector<std::string>(std::begin(sd_card_boards), std::end(sd_card_boards))));
    app_.add_option("-o,--output", out_, "the disk image to write")->required()->type_name("OUT");
    app_
      .add_option("--firmware-dir", input_.firmware_dir,
                  "boot files of your own, put onto the partition\n"
                  "instead of zqimage's (required for rpi5)")
      ->type_name("DIR");
    app_
      .add_option("--data-dir", input_.data_dir,
                  "zqimage's own boot files (default: share/zqimage\n"
                  "beside the directory of the zqimage program)")
      ->type_name("DIR");
    app_.add_option("PACKED.efi", input_.image_path, "a packed image")->required()->type_name("");
    app_.footer(sdcard_help);
  }

  int run() override
  {
    std::vector<std::uint8_t> card = make_sd_card(input_);
    write_file_atomically(out_, card);
    return 0;
  }

private:
  Sd_card_input input_;
  std::string out_;
};

}

std::unique_ptr<Subcommand> make_sdcard_command(CLI::App &tool)
{
  return std::make_unique<Sdcard_command>(tool);
}
