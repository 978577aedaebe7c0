#pragma once
// The pieces every zqimage subcommand is made of. A subcommand is a class
// derived from Subcommand in its own file: its constructor adds the
// subcommand and its options to the command line, binding them to members,
// and run() does the work once the command line has been read. Its factory
// is declared below and listed once in main.cc.

#include <memory>
#include <string>
#include <vector>
#include <CLI/CLI.hpp>
#include "hostlib/image_reader.h"

class Subcommand
{
public:
  Subcommand(CLI::App &tool, std::string const &name, std::string const &description)
  : _app(*tool.add_subcommand(name, description))
  {}
  virtual ~Subcommand() = default;

  // The exit status: 0 on success, 1 on a finding. Throws a Host_error for
  // wrong usage or a failure.
  virtual int run() = 0;

  bool chosen() const { return _app.parsed(); }

protected:
  CLI::App &_app;
};

using Subcommand_factory = std::unique_ptr<Subcommand> (*)(CLI::App &tool);

std::unique_ptr<Subcommand> make_pack_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_list_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_verify_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_check_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_extract_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_sign_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_sdcard_command(CLI::App &tool);
std::unique_ptr<Subcommand> make_check_card_command(CLI::App &tool);

// Adds the positional IMAGE argument that list, verify and the like read.
void add_image_argument(CLI::App &app, std::string &path);

// The packed image at path, read in place; a Host_error names the file.
Packed_image read_image(std::string const &path);

// The check of --firmware (check, sdcard): one of the board catalogue's card
// firmwares, which it reads only when the option is given, so that no other
// command needs zqimage's data directory; where the catalogue cannot be read
// there, the command fails naming the file it looked for.
class Card_firmware_choice : public CLI::Validator
{
public:
  Card_firmware_choice();
};

// The card firmwares for an option's help: "u-boot-2023.01 or
// u-boot-2025.01", `before_last` (" or ") joining the last; where the
// catalogue cannot be read, only where they come from.
std::string card_firmware_choices(const char *before_last);
