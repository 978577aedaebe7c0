#pragma once
// SD card images for real Raspberry Pi boards: an MBR disk with one bootable
// FAT32 partition holding the boot files and the packed image as
// EFI/BOOT/BOOTAA64.EFI. The disk is built in the output file itself: the
// partition table written here, the file system made by mkfs.vfat and
// filled by mcopy, each file read once from where it lies.
//
// The partition holds what the board's boot chain reads, in order: the
// VideoCore firmware of the Pi 3 and 4 (bootcode.bin, start*.elf,
// fixup*.dat; the Pi 5 keeps its own in an EEPROM), config.txt, the device
// trees of the card's models (the firmware picks its model's), U-Boot as the
// firmware's "kernel", for U-Boot 2023.01 its boot script boot.scr, and the
// image. A card for "any" board holds the files of the Pi 3, 4 and 5 at once,
// with one U-Boot that runs on all three and config.txt sections for what
// differs between the models. These boot files come from zqimage's data
// directory (see default_data_dir), as Debian's packages hold them:
//
//   DATA/raspi-firmware/          bootcode.bin, start*.elf, fixup*.dat
//   DATA/u-boot/rpi_3/u-boot.bin, DATA/u-boot/rpi_4/u-boot.bin
//                                 U-Boot 2023.01 (Debian 12)
//   DATA/u-boot-2025.01/rpi_arm64/u-boot.bin
//                                 U-Boot 2025.01 (Debian 13): Pi 3, 4 and 5
//   DATA/dtbs/bcm2837-rpi-*.dtb, DATA/dtbs/bcm2711-rpi-*.dtb
//                                 the 6.1 kernel's trees, with U-Boot 2023.01
//   DATA/dtbs-6.12/bcm2837-rpi-*.dtb, bcm2711-rpi-*.dtb, bcm2712-rpi-*.dtb
//                                 the 6.12 kernel's trees, with U-Boot 2025.01
//   DATA/dtbs-d0/bcm2712-d-rpi-5-b.dtb
//                                 the Pi 5 D0 stepping's tree, from Debian 13's
//                                 backported kernel; on the card under the name
//                                 the Pi 5's firmware loads on D0 boards
//                                 (bcm2712d0-rpi-5-b.dtb, the board catalogue's)
//
//   DATA/u-boot-secure-2023.01/rpi_3/u-boot.bin, .../rpi_4/u-boot.bin
//   DATA/u-boot-secure-2025.01/rpi_arm64/u-boot.bin
//                                 the same U-Boots built from Debian's
//                                 source, locked, with UEFI Secure Boot
//                                 (scripts/setup.sh)
//
// A card with Secure Boot carries the locked U-Boot of its firmware with the
// owner's keys built in (hostlib/secure_boot.h), no boot.scr, and only an
// image signed with a certificate of the owner's db.
//
// A card that boots over the network (netboot) carries a boot.scr that
// fetches the image by DHCP and TFTP, and for U-Boot 2025.01, whose
// standard boot would start the card's image first, a saved environment
// uboot.env that runs the script.
//
// With a firmware directory of the user's own the partition holds that
// directory's files instead, as they are, beside the image. Trees of the
// user's own go on either card.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct Secure_boot_keys;

struct Sd_card_input
{
  std::string board;        // one of sd_card_boards
  std::string firmware;     // a card firmware of the board catalogue; empty: the
                            // board's default. Not looked at with a firmware_dir
  std::string image_path;   // the packed image, copied byte for byte
  std::string firmware_dir; // the user's own boot files; empty: zqimage's
  std::string data_dir;     // where zqimage's boot files are
  // The owner's Secure Boot keys (read_secure_boot_keys); empty: a card
  // without Secure Boot.
  std::string secure_boot_keys;
  // Device trees of the user's own (the models' trees Debian does not ship),
  // put onto the partition's top under their file names (NAME.dtb), in the
  // place of zqimage's of the same name.
  std::vector<std::string> added_trees;
  // Images the card refuses, signed or not: their Authenticode digests go
  // into its dbx beside the key directory's (needs secure_boot_keys).
  std::vector<std::string> revoked_images;
  // Asked when the card's U-Boot would refuse the image, with the reason:
  // whether to write the card all the same. Unset: it is not written.
  std::function<bool(std::string const &)> refused_image;
  // Told which key files were taken, once they have been read.
  std::function<void(Secure_boot_keys const &)> keys_taken;
  // The disk's size in bytes; 0: as small as its files allow.
  std::uint64_t size = 0;
  // A card that boots over the network: at every boot its U-Boot fetches
  // the image by TFTP, from netboot_server (an IPv4 address) or, when that
  // is empty, from the server the DHCP answer names, and starts it
  // unverified; the card's own image when none comes. Not with Secure Boot
  // or a firmware directory, and not on the Pi 5 alone.
  bool netboot = false;
  std::string netboot_server;
};

// The boards the command knows, for the help and its checks. Its firmwares
// are the board catalogue's card_firmwares.
extern const char *const sd_card_boards[4];

// Where the packed image lies on the card, the file U-Boot starts.
extern const char image_on_card[];

// A name on the card as FAT compares names, ignoring case: in capitals.
std::string fat_name(std::string name);

// The firmware zqimage puts on a board's card when none is asked for: U-Boot
// 2023.01 on the Pi 3 and 4, U-Boot 2025.01 (the first with the Pi 5) on the
// Pi 5 and on the card for any board. Throws Host_error for an unknown board.
std::string default_card_firmware(std::string const &board);

// The folders of DATA holding the cards' trees, one for each of the board
// catalogue's card firmwares, in their order.
std::vector<std::string> card_tree_folders(std::string const &data_dir);

// A U-Boot build zqimage puts on cards.
struct Card_u_boot
{
  std::string firmware;    // a card firmware of the board catalogue
  std::string build;       // "rpi_3", "rpi_4", "rpi_arm64"
  std::string path;        // under DATA
  bool boot_script;        // it finds the image through boot.scr
  bool tree_from_firmware; // it takes the board's tree from the firmware, and needs one
  bool secure; // built with Secure Boot and a key slot (sdcard --secure-boot)
};

// Every U-Boot build of every firmware, each once.
std::vector<Card_u_boot> card_u_boot_builds();

// zqimage's data directory when none is given: share/zqimage beside the
// directory of the running program, which is PREFIX/share/zqimage for an
// installed PREFIX/bin/zqimage and build/share/zqimage for the host build's
// build/host/zqimage.
std::string default_data_dir();

// Writes the whole disk image to `out_path`, completely or not at all (see
// Output_file); neither the image nor the disk is held in memory, and what
// no file fills stays a hole where the file system has them. Its size is
// input.size, or the smallest whole number of MiB that holds the files with
// FAT32's own minimum of clusters (no board needs a power of two; QEMU's SD
// card does, and its users pad the disk). Throws Host_error naming the
// fault (a size too small for the files, unknown board or firmware, a
// firmware that does not run on the board, a file that is no packed image,
// a boot file the board needs to boot missing, which it names, a failing
// tool, an added tree that is no tree or not named NAME.dtb, two of one
// name; for the network boot, a server that is no IPv4 address of a host,
// Secure Boot, a firmware directory or the Pi 5 alone; for Secure Boot,
// keys that do not read, a firmware without Secure
// Boot, an image not signed with a certificate of db).
// `accept` is asked once the card is laid out, before it is written, with
// the folder of the files that go on it; when it says no, nothing is
// written and the result is false.
bool write_sd_card(Sd_card_input const &input, std::string const &out_path,
                   std::function<bool(std::filesystem::path const &root)> const &accept);
