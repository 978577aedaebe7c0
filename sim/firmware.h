#pragma once
// What the boards' firmware does before the bootstrapper runs, as far as the
// boot can see it: the RAM it knows, where it leaves the device tree (Pi 5)
// and where its UEFI loader puts the image.
//
// U-Boot's loader takes an image's pages top-down below the area U-Boot
// keeps for itself at the top of its RAM (its relocated code, heap, stack,
// its copy of the tree), so the image ends where that area begins and its
// load address depends on its size. Measured with Debian's U-Boot 2023.01 on
// the emulated boards (QEMU 10 raspi3b and raspi4b, 960 MiB of RAM, images of
// 0x31000 to 0x2831000 bytes): every image ended at 0x3ab3b000 on the Pi 3
// and at 0x3ab1d000 on the Pi 4, that is 0x14c5000 and 0x14e3000 bytes below
// the end of the RAM the mailbox reports. No emulator runs a Pi 5; its
// firmware is taken to keep an area as large as the Pi 4's at the end of the
// first RAM bank of its tree, with the tree it hands over right below that
// area and the image below the tree.
//
// On the Pi 3 and 4, U-Boot hands over a tree of its own in its UEFI
// configuration table (at 0x7f00000 on both emulated boards), and its UEFI
// memory map lists as in use: the spin page at the bank's start, the tree's
// pages with 0x2000 (Pi 3) or 0xf000 (Pi 4) bytes after them, the image
// (loader code) and its own area; the rest of its one bank is conventional
// memory, and the RAM the Pi 4 has above it is not described at all.

#include <cstdint>
#include <string>
#include <vector>

enum class Board_model
{
  Rpi3,
  Rpi4,
  Rpi5
};

struct Ram_range
{
  std::uint64_t start, end; // [start, end)
};

// The RAM a Pi 5 tree's memory nodes describe, lowest first; empty ranges
// left out. Nothing for a tree that is not one.
std::vector<Ram_range> tree_ram(std::vector<std::uint8_t> const &tree);

// Whether the tree has a memory node whose ranges all have size 0 (as the
// firmware's trees are before it fills them in).
bool tree_memory_unfilled(std::vector<std::uint8_t> const &tree);

// Fills the tree's first memory node (made as /memory@BASE when there is
// none) with the one range [base, base + size), as the firmware does.
// Throws Tree_error when the tree cannot take it.
void fill_tree_memory(std::vector<std::uint8_t> &tree, std::uint64_t base, std::uint64_t size);

struct Tree_error
{
  std::string message;
};

// Where the firmware's own area at the top of its first RAM bank begins:
// its loader takes pages below this address.
std::uint64_t firmware_area_start(Board_model model, Ram_range const &first_bank);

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
