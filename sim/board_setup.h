#pragma once
// The simulated board a prediction boots on, from what a command line names
// (zqsim, zqimage check): a model of the board catalogue at one of its sizes
// sold, its firmware reporting what that model's firmware reports (the
// mailbox's answers on the Pi 3/4 class; on the Pi 5 class the tree's
// memory node filled in by size and cut to the banks U-Boot keeps), or a
// board (rpi3, rpi4, rpi5) alone, which stands for its family's first model
// at its smallest size sold. Without a model, --ram and --revision are the
// firmware's answers as they are.

#include <string>
#include <vector>
#include "sim/sim_board.h"
#include "hostlib/board_catalogue.h"

struct Board_request
{
  std::string board;    // "rpi3", "rpi4", "rpi5"; empty: the model's family, else rpi3
  std::string model;    // a model of the catalogue; empty: the board's first
  std::string ram;      // SIZE[K|M|G][@BASE]; with a model, one of its sizes sold
  std::string revision; // a board revision code; with a model, one of its own
  std::string firmware; // empty: the one zqimage sdcard puts on the board's card
  std::string tree;     // the tree the firmware hands over; empty: see below
  // Where the installed trees are (zqimage's data directory): without a
  // tree, the Pi 5 class boots with its stepping's (the family's
  // debian_trees), the Pi 3/4 class with the model's from these folders
  // of the data directory when pi34_tree is set, else with none.
  std::string data_dir;
  std::vector<std::string> tree_folders;
  bool pi34_tree = false;
};

struct Board_setup
{
  Sim_board_config config;
  Board_model_entry const *model = nullptr;
  std::string tree_path; // the file the tree came from; empty: none
  // The end of the RAM U-Boot maps (for mapped_top_findings).
  std::uint64_t mapped_top = 0;
  // What was chosen or changed for the command line, to be said: the
  // model a board alone stands for, the ranges U-Boot's banks drop.
  std::vector<std::string> notes;
};

// Throws a Host_error of status Usage naming the option at fault (an
// unknown board, model or firmware, a size the model is not sold with, a
// tree that is not one), and a failure for a broken catalogue or a tree
// file that cannot be read.
Board_setup board_setup(Board_request const &request, Board_catalogue const &catalogue);

// SIZE[K|M|G][@BASE], as --ram takes it; throws a Host_error of status Usage.
Ram_range ram_option(std::string const &text);
// A number in C notation (decimal, 0x hexadecimal, 0 octal) at the start of
// text, not negative; `end` where it stops.
bool parse_c_number(std::string const &text, unsigned long long *value, const char **end);
