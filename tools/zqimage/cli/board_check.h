#pragma once
// zqimage's predictions for one board (check --board, sdcard): the packed
// image booted in the simulator under the board's firmware, as that firmware
// would hand over its device tree.

#include <string>
#include <vector>
#include "tools/host/image_reader.h"

struct Board_check
{
  std::string board;     // "rpi3", "rpi4" or "rpi5"
  std::string firmware;  // as sdcard --firmware names it; empty: the board's card's
  std::string tree_path; // the tree the firmware hands over; empty: looked for
  // Where the board model's tree (bcm2837-rpi-3-b.dtb, bcm2711-rpi-4-b.dtb,
  // bcm2712-rpi-5-b.dtb) is looked for when none is given, in order
  // (card_tree_folders of zqimage's data directory).
  std::vector<std::string> tree_folders;
};

// Each finding begins with the board ("on the rpi4: ..."); empty when the
// board boots the image into its kernel. A Pi 5 without a tree is a finding
// of its own: its firmware always hands one over, and the board learns its
// RAM from it. Throws Usage_error for an unknown board.
std::vector<std::string> check_on_board(Packed_image const &image, Board_check const &check);
