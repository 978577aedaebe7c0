// --firmware of check and sdcard: the board catalogue's card firmwares,
// read only when the option is given or its help is written.
#include "hostlib/board_catalogue.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

std::vector<std::string> card_firmware_names()
{
  std::vector<std::string> names;
  for (Card_firmware const &f : Board_catalogue::installed().card_firmwares())
    names.push_back(f.name);
  return names;
}

// "{u-boot-2023.01,u-boot-2025.01}", as CLI11 shows a set of choices.
std::string choice_set(std::vector<std::string> const &names)
{
  std::string set;
  for (std::string const &name : names)
    set += (set.empty() ? "" : ",") + name;
  return "{" + set + "}";
}

}

Card_firmware_choice::Card_firmware_choice()
{
  // The choices in the help where the catalogue is there; none where not.
  desc_function_ = [] {
    try
      {
        return choice_set(card_firmware_names());
      }
    catch (Host_error const &)
      {
        return std::string();
      }
  };
  // A catalogue that cannot be read fails the command with its Host_error,
  // which names the file in zqimage's data directory.
  func_ = [](std::string &input) {
    std::vector<std::string> const names = card_firmware_names();
    for (std::string const &name : names)
      if (input == name)
        return std::string();
    return input + " not in " + choice_set(names);
  };
}

std::string card_firmware_choices(const char *before_last)
try
{
  std::vector<std::string> const names = card_firmware_names();
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? before_last : ", ") + names[i];
  return text;
}
catch (Host_error const &)
{
  return "a card firmware of the board catalogue";
}
