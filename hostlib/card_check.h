#pragma once
// A card read as each board's firmware reads it, for zqimage check-card and
// for sdcard before it writes a card: the partition table and the FAT
// partition the boot ROM or EEPROM reads, the files it loads first,
// config.txt under the model's filters (kernel=, device_tree=, the console
// settings), the tree the firmware picks by name, the U-Boot build
// kernel= names and whether it runs on the model, U-Boot's way to the image
// and the image itself. Every model of the board catalogue gets one verdict:
// the first step of its boot that fails, in the order the board takes
// them, or that it boots to the image; what rests on documentation alone
// (the catalogue's "unproven") is said so.

#include <filesystem>
#include <string>
#include <vector>
#include "hostlib/board_catalogue.h"

struct Card_verdict
{
  enum class State
  {
    boots,
    fails
  };
  Board_model_entry const *model;
  State state;
  std::string text;     // "boots to the image", or why not
  std::string unproven; // what the verdict rests on that no board has shown; empty: none
};

// The card's partition as a folder: the files sdcard staged, or those of a
// card image (copy_card_partition). Names are looked up as FAT does,
// ignoring case. `data_dir` holds zqimage's U-Boot builds, by which the
// card's kernel= is known. One verdict per model of `models` (of
// `catalogue`), in their order.
std::vector<Card_verdict> check_card_files(std::filesystem::path const &root,
                                           Board_catalogue const &catalogue,
                                           std::vector<Board_model_entry const *> const &models,
                                           std::string const &data_dir);

// Copies the files of the card image at `card` into the empty folder `to`:
// the first partition of its MBR partition table, which must be a FAT
// partition, read with mtools. Throws Host_error "'CARD' is no card image:
// WHY" for a file that holds no such partition table or partition.
void copy_card_partition(std::string const &card, std::filesystem::path const &to,
                         std::filesystem::path const &work);

// "5-b: boots to the image (unproven: ...)", "cm5: no bcm2712-rpi-cm5-cm5io.dtb, ...".
std::string verdict_line(Card_verdict const &verdict);
