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
