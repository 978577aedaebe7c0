// zqimage sdcard: a packed image becomes an SD card image a Raspberry Pi
// boots as it is (hostlib/sdcard.h).
#include <algorithm>
#include <cstdio>
#include "hostlib/board_catalogue.h"
#include "hostlib/card_check.h"
#include "hostlib/host_io.h"
#include "hostlib/secure_boot.h"
#include "hostlib/sdcard.h"
#include "tools/zqimage/cli/board_check.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// Collects the options for a card image, then lets write_sd_card() build it and asks for consent
// before it is kept. The consent comes from two tests: the packed image is booted in simulation
// for the chosen boards, and the card's files are read as each board model would read them.
// Callbacks set in the constructor print which keys were taken and decide about an image that
// Secure Boot would refuse. All of these share the --force flag, which turns a refusal into a
// warning. The help is assembled from two fixed texts with the catalogue's list of firmwares
// between them.
const char sdcard_help[] = R"(The disk holds one bootable FAT32 partition with the packed image as
EFI/BOOT/BOOTAA64.EFI, unchanged (a signed image stays signed), and what the
board reads before it: for the Pi 3 and 4 the Raspberry Pi firmware of
Debian 13 (bootcode.bin, start*.elf, fixup*.dat; the Pi 5 has its own in an
EEPROM), config.txt (64-bit mode, the board's serial line: the mini UART on
GPIO 14/15 of the Pi 3 and 4, with the Pi 3's core clock pinned at the
250 MHz its baud rate is set for, the Pi 5's debug UART), the device trees
of the board's models, and U-Boot as the firmware's kernel. The card for any board holds the
files of the Pi 3, 4 and 5 with one U-Boot that runs on all of them.

Firmwares (Debian's U-Boot):
)";

// Continues the help after the list that firmwares_help() supplies, so the text before it has to
// end with the heading of that list.
const char sdcard_help_after_firmwares[] = R"(
--secure-boot KEYDIR makes a card that enforces UEFI Secure Boot, on every
board: the firmware's U-Boot built locked with it, with the keys of KEYDIR
built in. It starts EFI/BOOT/BOOTAA64.EFI from the board's SD card or eMMC
and nothing else (no boot.scr, no other disk, no network, no environment
from the card, no prompt) and halts when that image is refused.
KEYDIR holds PK, KEK and db, each as NAME.auth (efitools' sign-efi-sig-list;
taken only when signed with the PK it sets for PK, the PK for KEK, a KEK or
the PK for db), NAME.esl (cert-to-efi-sig-list) or NAME.crt (a certificate in
DER, or certificates in PEM: all of them), the first that exists; the command
prints which file it took for each. Private keys are not read and never go
onto the card. That U-Boot starts in
user mode, starts only images signed with a certificate of db and refuses
every change of its keys. KEYDIR may hold a dbx too (dbx.auth, dbx.esl,
dbx.crt: certificates of signers the card refuses), and --revoke IMAGE adds
the Authenticode digest of an image the card refuses, such as an older
release with a fault (docs/secure-boot.md). The packed image must be signed
with a certificate of db, at a time inside the certificate's validity, and
not revoked, or no card is written (--force writes it, with a warning). What
is checked and what is not: docs/secure-boot.md.

--netboot [SERVER] makes a Pi 3 or Pi 4 card (or one for any board) that
keeps the card in the board while the image changes: at every boot U-Boot
takes an address by DHCP and fetches the image by TFTP from SERVER, an IPv4
address, or without it from the server the DHCP answer names, as
zq-SERIAL.efi (the board's serial number, 16 hex digits), zq-MAC.efi (the
MAC address in dashes, where U-Boot knows no serial number) or zq.efi, and
starts it. When no image comes within a few seconds, or the board has no
Ethernet (the Pi 3 A+, the Zero 2 W, the Pi 5 of the card for any board),
it starts the card's own image. The image from the network is started
unverified: anyone on that network can boot their image on the board, and
the console says so at each boot (docs/real-boards.md: the server, and how
to keep it to the boards). Not with --secure-boot or --firmware-dir.

The boot files come from zqimage's data directory, by default share/zqimage beside the
directory zqimage is installed in. --firmware-dir names a directory of your
own instead (for instance a UEFI firmware for the board with its
config.txt), whose files go onto the partition as they are. The disk is as
large as its files need (a whole number of MiB), or --size; what no file
fills is left a hole where the file system allows. No board needs a power
of two; QEMU's emulated SD card does: pad the disk for it
(truncate -s 64M card.img), the partition stays as it is.

Debian's kernels carry no tree for the Compute Module 5 or the Pi 500, whose
firmware loads its own by name and refuses to boot without it: --add-dtb
puts such a tree onto the card, taken from the boot partition of Raspberry
Pi OS (bcm2712-rpi-cm5-cm5io.dtb, bcm2712-rpi-cm5l-cm5io.dtb,
bcm2712-rpi-cm5-cm4io.dtb, bcm2712-rpi-cm5l-cm4io.dtb for the CM5 on its IO
boards, bcm2712-rpi-500.dtb for the Pi 500). It must be a device tree named
NAME.dtb; it takes the place of zqimage's tree of that name.

Before the card is written the image boots in the simulator under the
board's firmware, as zqimage check --board does (for any board: on the Pi
3, 4 and 5), with the board model's device tree from the firmware directory
or the data directory, and the card's files are read as each model of the
board reads them (zqimage check-card). A card whose boot would fail, or
that boots none of the board's models, is not written; --force writes it
all the same, the findings as warnings. The models a written card does not
boot are named.)";

// The help's lines on each card firmware, the board catalogue's; where it
// cannot be read, why.
std::string firmwares_help()
try
{
  // Builds one block per firmware: the first help line follows the name, and later lines are
  // indented by as many spaces as the name has characters, so a name of 5 characters puts 5 spaces
  // before the two that separate the columns.
  std::string text;
  for (Card_firmware const &f : Board_catalogue::installed().card_firmwares())
    for (std::size_t i = 0; i < f.help.size(); ++i)
      text += "  " + (i == 0 ? f.name : std::string(f.name.size(), ' ')) + "  " + f.help[i] + "\n";
  return text;
}
catch (Host_error const &e)
{
  // The error becomes part of the help instead of passing on. The constructor calls this function,
  // and main() builds every command before its try block, whichever subcommand is asked for; a
  // Host_error leaving here would end the whole tool, even for a command that needs no firmware.
  return "  those of the board catalogue, where there is none: " + e.message + "\n";
}

class Sdcard_command : public Subcommand
{
public:
  // Options are bound to members and the callbacks capture this, so the object must stay at its
  // address; the factory creates it on the heap for its whole life. The values are in place only
  // after parsing, which is why the callbacks read _force and _input when they are called.
  explicit Sdcard_command(CLI::App &tool)
  : Subcommand(tool, "sdcard",
               "Writes an SD card image for a Raspberry Pi board that boots the packed\n"
               "image PACKED.efi. OUT is written completely or not at all.")
  {
    // Set before --data-dir is bound, so that the option overwrites the default when it is given.
    _input.data_dir = default_data_dir();
    // Composes the dbx part from two independent sources, a dbx file and revoked images. A file
    // with two images gives "dbx from 'FILE' and 2 revoked images", one image alone gives "dbx of
    // 1 revoked image", and neither gives "no dbx".
    _input.keys_taken = [this](Secure_boot_keys const &keys) {
      std::string dbx = keys.dbx_file.empty() ? "" : "dbx from '" + keys.dbx_file + "'";
      if (!_input.revoked_images.empty())
        dbx += (dbx.empty() ? "dbx of " : " and ") + std::to_string(_input.revoked_images.size())
               + " revoked image" + (_input.revoked_images.size() == 1 ? "" : "s");
      std::printf("Secure Boot keys: PK from '%s', KEK from '%s', db from '%s', %s\n",
                  keys.pk_file.c_str(), keys.kek_file.c_str(), keys.db_file.c_str(),
                  dbx.empty() ? "no dbx" : dbx.c_str());
    };
    // The return value is the decision: true lets the writing go on. Without --force nothing is
    // printed here and the reason is left to the caller.
    _input.refused_image = [this](std::string const &reason) {
      if (_force)
        std::fprintf(stderr,
                     "zqimage: WARNING: %s.\n"
                     "zqimage: WARNING: writing the card all the same (--force): it will not"
                     " start this image.\n",
                     reason.c_str());
      return _force;
    };
    // The accepted names come from sd_card_boards, so a board unknown to the card writer is
    // refused as wrong usage during parsing.
    _app.add_option("--board", _input.board, "the board: rpi3, rpi4, rpi5 or any (all three)")
      ->required()
      ->type_name("BOARD")
      ->check(CLI::IsMember(
        std::vector<std::string>(std::begin(sd_card_boards), std::end(sd_card_boards))));
    CLI::Option *firmware = _app
                              .add_option("--firmware", _input.firmware,
                                          "the firmware on the card: "
                                            + card_firmware_choices(" or\n")
                                            + " (default: the board's, see below)")
                              ->type_name("NAME")
                              ->check(Card_firmware_choice());
    _app.add_option("-o,--output", _out, "the disk image to write")->required()->type_name("OUT");
    // Exclusive with --firmware, since a folder of the user's own takes the place of the firmware
    // that option would choose. The later options name --firmware-dir as text, and CLI11 looks
    // such names up at once, so this one has to be registered before them.
    _app
      .add_option("--firmware-dir", _input.firmware_dir,
                  "boot files of your own, put onto the partition\n"
                  "instead of zqimage's")
      ->type_name("DIR")
      ->excludes(firmware);
    _app
      .add_option("--secure-boot", _input.secure_boot_keys,
                  "a card that enforces Secure Boot with the keys\n"
                  "of KEYDIR (see below)")
      ->type_name("KEYDIR")
      ->excludes("--firmware-dir");
    // The pointer is kept because the server may be left out: expected(0, 1) allows a bare
    // --netboot, and the string alone could not tell that from the option not being given.
    _netboot = _app
                 .add_option("--netboot", _input.netboot_server,
                             "a card that fetches the image over the network at\n"
                             "every boot, from SERVER (an IPv4 address) or the\n"
                             "DHCP answer's server (see below)")
                 ->expected(0, 1)
                 ->type_name("[SERVER]");
    // Refers to --secure-boot by name, so it must come after that option's registration. Without
    // the keys there is no dbx for the digest to go into.
    _app
      .add_option("--revoke", _input.revoked_images,
                  "an image the card refuses: its digest goes into\n"
                  "the card's dbx (repeatable; needs --secure-boot)")
      ->type_name("IMAGE")
      ->needs("--secure-boot");
    _app
      .add_option("--add-dtb", _input.added_trees,
                  "a device tree of your own onto the card, under its\n"
                  "file name (repeatable; see below)")
      ->type_name("FILE");
    // Gives the folder to the board catalogue as well as to _input. trigger_on_parse() does so as
    // soon as the option is read, while the checks of ordinary options such as --firmware run
    // after the whole command line has been read; the catalogue thus knows the folder before them,
    // wherever --data-dir stands.
    _app
      .add_option("--data-dir", _input.data_dir,
                  "zqimage's own boot files (default: share/zqimage\n"
                  "beside the directory of the zqimage program)")
      ->type_name("DIR")
      ->each(Board_catalogue::use_data_dir)
      ->trigger_on_parse();
    // With false, K and KB alike count in powers of 1024, so "64M" becomes 67108864 bytes.
    _app
      .add_option("--size", _input.size,
                  "the disk's size in bytes (K, M, G: powers of 1024),\n"
                  "at least what its files need (default: that)")
      ->type_name("SIZE")
      ->transform(CLI::AsSizeValue(false));
    _app.add_flag("--force", _force,
                  "write the card even when the image would not boot\n"
                  "on the board, or its U-Boot would refuse it (see\n"
                  "below)");
    // The empty type name keeps the help from showing a type after the positional's own name.
    _app.add_option("PACKED.efi", _input.image_path, "a packed image")->required()->type_name("");
    _app.footer(sdcard_help + firmwares_help() + sdcard_help_after_firmwares);
  }

  int run() override
  {
    // Counts the option instead of testing the server's text, which is empty for a bare --netboot.
    _input.netboot = _netboot->count() > 0;
    // Run by write_sd_card() with the folder of the card's files, before the card is accepted.
    // Both tests are stored first instead of being joined in one && expression, so that the second
    // still reports its findings when the first has failed.
    auto accept = [this](std::filesystem::path const &root) {
      bool predicted = boots_on_its_board();
      bool read = serves_a_model(root);
      // serves_a_model() reports the plain result, without regard to --force, so the flag has to
      // be applied here.
      return (predicted && read) || _force;
    };
    // A false result stands for a card that was turned down; the findings behind it have been
    // printed by then, and the message only adds how to override them.
    if (!write_sd_card(_input, _out, accept))
      throw Host_error{"'" + _out + "' not written: the card would not boot (--force writes it)"};
    return 0;
  }

private:
  // The prediction for the card's board (each of them for "any"): findings
  // are errors, or warnings under --force.
  bool boots_on_its_board() const
  {
    // One request serves all the boards: everything but the board's name is filled in once, and
    // the loop below changes just that.
    Board_request check;
    // A firmware of the user's own is simulated as the board's card's.
    if (_input.firmware_dir.empty())
      check.firmware
        = _input.firmware.empty() ? default_card_firmware(_input.board) : _input.firmware;
    else
      check.tree_folders.push_back(_input.firmware_dir);
    for (std::string &folder : card_tree_folders(_input.data_dir))
      check.tree_folders.push_back(std::move(folder));
    check.data_dir = _input.data_dir;
    check.pi34_tree = true;
    // Read once and shared by the simulations of all boards.
    Packed_image const image = read_image(_input.image_path);
    std::vector<std::string> findings;
    // "any" takes all three boards in turn, while a single name matches one of them. The findings
    // of all boards are gathered before the first is printed, so a failure on the Pi 3 does not
    // hide one on the Pi 5.
    for (const char *board : {"rpi3", "rpi4", "rpi5"})
      if (_input.board == board || _input.board == "any")
        {
          check.board = board;
          for (std::string &f : check_on_board(image, check))
            findings.push_back(std::move(f));
        }
    for (std::string const &f : findings)
      std::fprintf(stderr, "zqimage: %s: '%s': %s\n", _force ? "warning" : "error",
                   _input.image_path.c_str(), f.c_str());
    // Already true under --force, with the findings printed as warnings above.
    return findings.empty() || _force;
  }

  // The card's files read as each model of the board reads them (check-card):
  // a card that boots none of them is refused, or written under --force; the
  // models it does not boot are named.
  bool serves_a_model(std::filesystem::path const &root) const
  {
    // Held by reference because the list below stores pointers to the catalogue's own entries,
    // which have to stay valid until the verdicts are made.
    Board_catalogue const &catalogue = Board_catalogue::installed();
    std::vector<Board_model_entry const *> models;
    // Emulated models are left out, so they neither save a card that boots no real board nor show
    // up in the messages.
    for (Board_model_entry const &m : catalogue.models())
      if (!m.emulated && (_input.board == "any" || _input.board == m.family->name))
        models.push_back(&m);
    std::vector<Card_verdict> verdicts = check_card_files(root, catalogue, models, _input.data_dir);
    // One model that boots is enough. With no verdicts at all the result is false, so an empty
    // selection counts as a card that boots nothing.
    bool boots = std::any_of(verdicts.begin(), verdicts.end(), [](Card_verdict const &v) {
      return v.state == Card_verdict::State::boots;
    });
    // Comes after the overall result is known, because that sets the tone: if a card boots one
    // model and not another, the second is only a note. If it boots none, every model is listed as
    // an error, or as a warning under --force.
    for (Card_verdict const &v : verdicts)
      if (v.state != Card_verdict::State::boots)
        std::fprintf(stderr, "zqimage: %s: '%s': %s\n",
                     boots ? "note" : _force ? "warning" : "error", _out.c_str(),
                     verdict_line(v).c_str());
    return boots;
  }

  // Everything write_sd_card() needs, callbacks included; most options write straight into it.
  Sd_card_input _input;
  // Points to an option that the CLI11 app owns, so it is not deleted here. It is set in the
  // constructor and read by run().
  CLI::Option *_netboot = nullptr;
  std::string _out;
  // Read by both tests, by the accept function and by the refused_image callback, so a change of
  // its meaning touches all four.
  bool _force = false;
};

}

// The command registers itself with the tool on construction, and the caller must keep it until
// the run is over.
std::unique_ptr<Subcommand> make_sdcard_command(CLI::App &tool)
{
  return std::make_unique<Sdcard_command>(tool);
}
