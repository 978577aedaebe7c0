#pragma once
// SD card images for real Raspberry Pi boards: an MBR disk with one bootable
// FAT32 partition holding the boot files and the packed image as
// EFI/BOOT/BOOTAA64.EFI. The layout is made by genimage (over mkdosfs and
// mtools); nothing here writes a file system itself.
//
// On the Raspberry Pi 3 and 4 the partition holds what the board's boot
// chain reads, in order: the VideoCore firmware (bootcode.bin, start*.elf,
// fixup*.dat), config.txt, the device trees of the board family's models
// (the firmware picks its model's), U-Boot, U-Boot's boot script boot.scr
// and the image. These boot files come from zqimage's data
// directory (see default_data_dir):
//
//   DATA/raspi-firmware/   bootcode.bin, start*.elf, fixup*.dat
//   DATA/u-boot/rpi_3/u-boot.bin, DATA/u-boot/rpi_4/u-boot.bin
//   DATA/dtbs/bcm2837-rpi-*.dtb, DATA/dtbs/bcm2711-rpi-*.dtb (one per model)
//
// With a firmware directory of the user's own (required on the Raspberry
// Pi 5, for which zqimage brings no boot files) the partition holds that
// directory's files instead, as they are, beside the image.

#include <cstdint>
#include <string>
#include <vector>

struct Sd_card_input
{
  std::string board;        // "rpi3", "rpi4" or "rpi5"
  std::string image_path;   // the packed image, copied byte for byte
  std::string firmware_dir; // the user's own boot files; empty: zqimage's
  std::string data_dir;     // where zqimage's boot files are
};

// The boards the command knows, for the help and its checks.
extern const char *const sd_card_boards[3];

// zqimage's data directory when none is given: share/zqimage beside the
// directory of the running program, which is PREFIX/share/zqimage for an
// installed PREFIX/bin/zqimage and build/share/zqimage for the host build's
// build/host/zqimage.
std::string default_data_dir();

// The whole disk image. Its size is a power of two, as emulators demand of
// an SD card: the smallest that holds the files with FAT32's own minimum of
// clusters. Throws Pack_error naming the fault (unknown board, a file that is
// no packed image, missing boot files, a failing tool).
std::vector<std::uint8_t> make_sd_card(Sd_card_input const &input);
