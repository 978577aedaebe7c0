#pragma once
// What the boards' firmware does before the bootstrapper runs, as far as the
// boot can see it: the RAM it knows, where it leaves the device tree (Pi 5)
// and where its UEFI loader puts the image.
//
// U-Boot's loader takes an image's pages top-down below the area U-Boot
// keeps for itself at the top of its RAM (its relocated code, heap, stack,
// its copy of the tree), so the image ends where that area begins and its
// load address depends on its size. Measured on the emulated boards (QEMU 10
// raspi3b and raspi4b, 960 MiB of RAM), each U-Boot booted from the SD card
// zqimage sdcard writes for it:
//
// - U-Boot 2023.01 (rpi_3, rpi_4; images of 0x31000 to 0x2831000 bytes,
//   loaded by the card's boot script): every image ended at 0x3ab3b000 on
//   the Pi 3 and at 0x3ab1d000 on the Pi 4, 0x14c5000 and 0x14e3000 bytes
//   below the end of the RAM the mailbox reports.
// - U-Boot 2025.01 (rpi_arm64; images of 0x31e00, 0x132000, 0x832000 and
//   0x2832000 bytes, loaded by its UEFI boot manager): the boot manager first
//   reads the file into pages of its own right below U-Boot's area, which
//   begins 0x1507000 bytes below the end of the RAM on the Pi 3 and 0x1510000
//   on the Pi 4, and the image ends where those pages begin (at 0x3aac7000,
//   0x3a9c7000, 0x3a2c7000 and 0x382c7000 on the Pi 3; 0x3aabe000,
//   0x3a9be000, 0x3a2be000 and 0x382be000 on the Pi 4).
//
// No emulator runs a Pi 5. The prediction for it: its firmware keeps an
// area as large as on the Pi 4 at the end of the first RAM bank of its tree,
// hands its tree over right below that area, and loads the image below the
// tree as on the Pi 4 (under U-Boot 2025.01 below the file's pages too).
//
// On the Pi 3 and 4, U-Boot 2023.01 hands over a tree of its own in its UEFI
// configuration table (at 0x7f00000 on both emulated boards), and its UEFI
// memory map lists as in use: the spin page at the bank's start, the tree's
// pages with 0x2000 (Pi 3) or 0xf000 (Pi 4) bytes after them, the image
// (loader code) and its own area; the rest of its one bank is conventional
// memory, and the RAM the Pi 4 has above it is not described at all. The
// simulated U-Boot 2025.01 hands over its tree and describes its memory the
// same way (not measured); the file's pages its boot manager read the image
// from are free again once the image is loaded.

#include <cstdint>
#include <string>
#include <vector>
#include "hostlib/board_catalogue.h"

enum class Board_model
{
  Rpi3,
  Rpi4,
  Rpi5
};

// "rpi3", "rpi4" or "rpi5"; a name that is none of them gives false.
const char *board_name(Board_model model);
bool board_model_of(std::string const &name, Board_model *model);

// The device tree file at `path`, for a firmware to hand over: a firmware
// hands over a whole tree, so a file that begins like one must hold all of
// it, and an empty file is no tree (Host_error, naming the file). Anything
// else goes to the board as it is, so that the boot's own header check can
// be watched. zqsim --dtb, check --board and sdcard read their trees here.
std::vector<std::uint8_t> read_tree_file(std::string const &path);

// The RAM a Pi 5 tree's memory nodes describe, lowest first; empty ranges
// left out. Nothing for a tree that is not one.
std::vector<Ram_range> tree_ram(std::vector<std::uint8_t> const &tree);

// Whether the tree has a memory node whose ranges all have size 0 (as the
// firmware's trees are before it fills them in).
bool tree_memory_unfilled(std::vector<std::uint8_t> const &tree);

// Fills the tree's first memory node (made as /memory@BASE when there is
// none) with the ranges, as the firmware does. Throws Host_error when the
// tree cannot take them.
void fill_tree_memory(std::vector<std::uint8_t> &tree, std::vector<Ram_range> const &ranges);

// The UEFI firmwares whose loading the simulated boards know, by the names
// zqimage sdcard, zqsim --firmware and the rig use for them.
enum class Firmware
{
  U_boot_2023_01,
  U_boot_2025_01
};

const char *firmware_name(Firmware firmware);
// The firmware of that name; false for a name no firmware has.
bool firmware_by_name(std::string const &name, Firmware *firmware);
// The firmware zqimage sdcard puts on the board's card: its family's
// default_firmware in the board catalogue.
Firmware card_firmware(Board_model model, Board_catalogue const &catalogue);
// The firmware a simulated board follows when its configuration names none
// (the tests and fuzzers that build a board by hand; every command line
// takes the card's, board_setup): the oldest whose build starts on the
// board, which is the card's (a test holds it against the catalogue).
Firmware simulated_default_firmware(Board_model model);

// Every firmware the simulated boards know, oldest first.
std::vector<Firmware> simulated_firmwares();
// Their names, as "u-boot-2023.01 or u-boot-2025.01".
std::string simulated_firmware_names();
// How far below the end of the first RAM bank the firmware's own area
// begins, as measured (on the Pi 5 as on the Pi 4), and whether its loader
// reads the image file into pages right below the area first.
std::uint64_t firmware_area_size(Firmware firmware, Board_model model);
bool loader_reads_file_first(Firmware firmware);
// Where the firmware's own area at the top of its first RAM bank begins.
std::uint64_t firmware_area_start(Firmware firmware, Board_model model,
                                  Ram_range const &first_bank);
// How many bytes below its top (the area's start, or the tree below it) the
// firmware's loader puts an image file of file_size bytes: none, or the
// file's own pages where the firmware reads the file in first.
std::uint64_t file_pages_below(Firmware firmware, std::uint64_t file_size);

// Where U-Boot puts the tree it hands over on the Pi 3 and 4.
constexpr std::uint64_t pi34_tree_address = 0x7f00000;

// One range of the firmware's UEFI memory map: its memory type (as
// EFI_MEMORY_TYPE numbers it) and [start, end).
struct Firmware_map_entry
{
  std::uint32_t type;
  Ram_range range;
};

// The firmware's UEFI memory map once it has loaded the image, in address
// order, over the whole first bank: the firmware's area from `area_start` to
// the bank's end, the image, the tree (empty: none) and what the board keeps
// besides; conventional memory between them.
std::vector<Firmware_map_entry> firmware_memory_map(Board_model model, Ram_range const &first_bank,
                                                    std::uint64_t area_start,
                                                    Ram_range const &image, Ram_range const &tree);
