#pragma once
// The board catalogue: every Raspberry Pi model this project knows, read
// from boards.json in zqimage's data directory (the one list of boards;
// the test rig reads the same file with jq). For each model: its family
// (the board class that runs on it: rpi3, rpi4 or rpi5), SoC, the RAM sizes
// sold with their board revision codes and what the firmware reports for
// each (the mailbox's ARM memory on the Pi 3/4 class, the memory ranges it
// fills into the tree on the Pi 5 class), the boot files its boot ROM reads,
// the tree its firmware loads by name, the config.txt filters that match
// it, the U-Boot build for each firmware, its console and whether this
// project serves it. What rests on documentation alone is named in
// `unproven`. Beside the models: the firmwares a card carries (each
// family's U-Boot builds are theirs) and the emulated machines.

#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "hostlib/host_error.h"

struct Ram_range
{
  std::uint64_t start, end; // [start, end)
};

struct Board_revision
{
  std::uint32_t code;
  std::string stepping; // the SoC's stepping ("C0", "D0"); empty: not recorded
};

// One RAM size a model is sold with.
struct Board_size
{
  std::uint64_t bytes;
  // Its board revision codes; the first is the one a prediction takes.
  std::vector<Board_revision> revisions;
  // Pi 3/4 class: the ARM memory the mailbox answers.
  Ram_range mailbox{0, 0};
  // Pi 5 class: the memory ranges the firmware fills into the tree, lowest
  // first.
  std::vector<Ram_range> tree_memory;
};

// A U-Boot build that serves a family under one of zqimage's firmwares.
struct U_boot_build
{
  std::string build; // "rpi_3", "rpi_4", "rpi_arm64"
  // The end of the RAM U-Boot's page tables map: the boot faults writing
  // above it while they are live.
  std::uint64_t mapped_top = 0;
  // How many of the tree's memory ranges U-Boot keeps and hands on (it
  // rewrites the tree's memory node from its banks); 0: the family's RAM
  // does not come from the tree.
  unsigned dram_banks = 0;
  // Whether it drives the family's Ethernet, so that a card can boot over
  // the network (zqimage sdcard --netboot); false where the file says none.
  bool ethernet = false;
};

struct Board_console
{
  std::string uart;
  std::uint64_t base = 0;
  std::string pins;
};

// Settings of config.txt ("enable_uart=1") a card needs for a family, and
// what happens on the board without them (zqimage check-card's finding).
struct Config_need
{
  std::vector<std::string> settings;
  std::string without;
};

struct Board_family
{
  std::string name; // "rpi3", "rpi4", "rpi5"
  std::string title;
  std::string soc;
  std::vector<std::string> boot_files; // what the boot ROM or EEPROM reads from the card
  // What a card's config.txt sets for the serial line the bootstrapper
  // reports on: why (comment lines) and the settings, of which the card
  // needs `config_needed`.
  std::vector<std::string> config_why, config_settings;
  std::vector<Config_need> config_needed;
  // The firmware zqimage sdcard puts on the family's cards, which zqsim
  // follows unless told otherwise.
  std::string default_firmware;
  // Whether the board takes its RAM from the tree its firmware hands over
  // (the Pi 5 class), which the boot then hands on as a module record.
  bool board_tree = false;
  std::map<std::string, U_boot_build> u_boot; // by firmware name ("u-boot-2025.01")
  // Debian's tree of each SoC stepping in zqimage's data directory (the Pi 5
  // class): a card carries it under the name the firmware loads on that
  // stepping, and a prediction boots with it (the board's RAM comes from it).
  std::map<std::string, std::string> debian_trees;
};

struct Board_model_entry
{
  std::string name; // "3-b", "5-b", "qemu-raspi4b", ...
  std::string title;
  Board_family const *family = nullptr;
  std::string soc; // the family's unless the model has its own
  std::vector<Board_size> sizes; // smallest first
  std::string tree;              // the tree the firmware loads by name
  std::map<std::string, std::string> stepping_trees; // another name on that stepping
  std::vector<std::string> config_filters;
  Board_console console;
  bool served = true;
  std::string not_served;     // why not
  std::string needs_own_tree; // the card has no tree for it unless the user adds one
  std::string emmc;           // how a module with eMMC is written
  bool emulated = false;
  std::map<std::string, std::string> unproven; // what rests on documentation alone

  // The tree the firmware loads on that stepping.
  std::string const &tree_for(std::string const &stepping) const;
  // The size sold of so many bytes; null: none.
  Board_size const *size(std::uint64_t bytes) const;
  // The size and the revision entry of a revision code; false: not this model's.
  bool revision(std::uint32_t code, Board_size const **size, Board_revision const **rev) const;
  // The sizes sold, as "2G, 4G, 8G, 16G".
  std::string sizes_sold() const;
  // The U-Boot build of the firmware for this model; null: none.
  U_boot_build const *u_boot(std::string const &firmware) const;
};

// A firmware zqimage sdcard puts on a card (the catalogue's card_firmwares):
// Debian's U-Boot of one version, whose build for each family that family's
// u_boot names, found with its trees in zqimage's data directory.
struct Card_firmware
{
  std::string name;              // "u-boot-2025.01"
  std::vector<std::string> help; // its lines in zqimage sdcard --help
  std::string builds;            // the folder of its builds under DATA: BUILD/u-boot.bin
  // The same U-Boot built with UEFI Secure Boot, a key slot and its one
  // boot path (scripts/u-boot-locked.config): it starts
  // EFI/BOOT/BOOTAA64.EFI itself and runs no boot script.
  std::string secure_builds;
  std::string trees; // the folder of the trees under DATA
  // Whether U-Boot needs boot.scr to find the image. From 2025.01 on its
  // standard boot starts EFI/BOOT/BOOTAA64.EFI itself (the "efi_mgr"
  // bootflow, before any script).
  bool boot_script = false;
  // Whether U-Boot takes the board's tree from the firmware and stops
  // without one; 2023.01's builds for the Pi 3 and 4 carry their own.
  bool tree_from_firmware = false;
};

// A firmware an emulated machine starts, by the name the rig and make run
// give it ("u-boot-2023.01", "edk2-2025.02"): the files QEMU starts. A path
// not beginning with / lies in the folder scripts/setup.sh fills.
struct Emulated_firmware
{
  std::string title;
  std::string u_boot;                      // U-Boot's build; empty: EDK2
  std::string tree;                        // the tree QEMU hands U-Boot; empty: none
  std::map<std::string, std::string> edk2; // EDK2's code and variable stores by role
  bool network_boot = false;               // the network boot's firmware
};

// An emulated machine of the test rig and of make run (QEMU's machine).
struct Emulated_machine
{
  std::string name; // QEMU's: "raspi3b", "virt"
  std::string title;
  // The model the simulator boots for it; null for a machine no simulated
  // board follows (virt), which boots the disk of card_model's.
  Board_model_entry const *model = nullptr;
  Board_model_entry const *card_model = nullptr;
  std::string run_board; // make run's BOARD=
  bool usb = false;      // QEMU gives it USB (a stick)
  std::string default_firmware;
  std::map<std::string, Emulated_firmware> firmwares;
};

class Board_catalogue
{
public:
  // Reads and checks the whole file; throws Host_error naming the file
  // and the entry at fault.
  static Board_catalogue read(std::string const &path);
  // boards.json in zqimage's data directory: the one a command's --data-dir
  // names where it holds one (use_data_dir), else default_data_dir()'s.
  static Board_catalogue const &installed();
  // The data directory a command's --data-dir names, for installed().
  static void use_data_dir(std::string const &dir);

  std::vector<Board_model_entry> const &models() const { return _models; }
  // Throws Host_error "unknown model 'NAME' (3-b, ...)".
  Board_model_entry const &model(std::string const &name) const;
  // Throws Host_error for a family the catalogue has not.
  Board_family const &family(std::string const &name) const;
  // The first model of a family ("rpi3": the 3-b): what --board alone means.
  // Throws Host_error for a family the catalogue has not.
  Board_model_entry const &first_of(std::string const &family) const;
  std::string model_names() const; // "3-b, 3-b-plus, ..."
  std::map<std::string, Emulated_machine> const &machines() const { return _machines; }
  // The card firmwares, oldest first.
  std::vector<Card_firmware> const &card_firmwares() const { return _card_firmwares; }
  // Throws Host_error "unknown firmware 'NAME' (u-boot-2023.01, ...)".
  Card_firmware const &card_firmware(std::string const &name) const;

  Board_catalogue() = default;
  Board_catalogue(Board_catalogue &&) = default;
  Board_catalogue &operator=(Board_catalogue &&) = default;
  Board_catalogue(Board_catalogue const &) = delete;
  Board_catalogue &operator=(Board_catalogue const &) = delete;

private:
  // Families by name; map nodes stay put, so the models' pointers hold.
  std::map<std::string, Board_family> _families;
  std::vector<Board_model_entry> _models;
  std::map<std::string, Emulated_machine> _machines;
  std::vector<Card_firmware> _card_firmwares;
};

// "512M", "1G", "16G": a size in the words --ram takes.
std::string size_text(std::uint64_t bytes);
