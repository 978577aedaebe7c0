// zqimage: packs modules onto the bare bootstrapper, lists, verifies,
// checks and signs packed images. Each subcommand lives in its own file
// (subcommand.h).
#include <cstdio>
#include <iostream>
#include <optional>
#include "hostlib/host_io.h"
#include "hostlib/version.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// Every subcommand, in the order the help shows them.
const Subcommand_factory subcommands[] = {
  make_pack_command,    make_list_command, make_verify_command, make_check_command,
  make_extract_command, make_sign_command, make_sdcard_command, make_check_card_command,
};

// The full help ("zqimage --help") shows every subcommand as "zqimage
// SUBCOMMAND --help" does, its closing notes (pack's SPEC) included.
class Tool_help : public CLI::Formatter
{
public:
  std::string make_expanded(CLI::App const *sub) const override
  {
    std::string text = Formatter::make_expanded(sub);
    std::string footer = make_footer(sub);
    if (sub->get_footer() == sub->get_parent()->get_footer())
      return text;
    text += "\n";
    bool line_start = true;
    for (char c : footer)
      {
        if (line_start && c != '\n')
          text += "  ";
        text += c;
        line_start = c == '\n';
      }
    return text;
  }
};

const char exit_status_help[]
  = "Exit status: 0 on success, 1 on an error or a finding, 2 on wrong usage.";

// The subcommand the command line names, for "Try 'zqimage pack --help'."
std::string help_command(CLI::App const &tool)
{
  for (CLI::App const *sub : tool.get_subcommands())
    return "zqimage " + sub->get_name() + " --help";
  return "zqimage --help";
}

// Reads the command line. CLI11's refusals become usage errors in its words,
// a first word that names no subcommand named as the likely mistake. The
// exit status when the command line asks for the help or the version.
std::optional<int> parse(CLI::App &tool, int argc, char **argv)
{
  try
    {
      tool.parse(argc, argv);
      return std::nullopt;
    }
  catch (CLI::Success const &e)
    {
      return tool.exit(e);
    }
  catch (CLI::ExtrasError const &e)
    {
      if (tool.get_subcommands().empty() && argv[1][0] != '-')
        throw Host_error{std::string("unknown command '") + argv[1] + "'", Host_error::Usage};
      throw Host_error{e.what(), Host_error::Usage};
    }
  catch (CLI::ParseError const &e)
    {
      throw Host_error{e.what(), Host_error::Usage};
    }
}

// Says what went wrong, wrong usage with the help to read, and gives the
// exit status.
int report(CLI::App const &tool, Host_error const &e)
{
  if (e.status == Host_error::Usage)
    std::fprintf(stderr, "zqimage: %s\nTry '%s'.\n", e.message.c_str(), help_command(tool).c_str());
  else
    std::fprintf(stderr, "zqimage: error: %s\n", e.message.c_str());
  return e.status;
}
}

int main(int argc, char **argv)
{
  CLI::App tool{"Packs modules onto the bare bootstrapper; lists, verifies, checks, "
                "extracts and signs packed images; writes SD card images.",
                "zqimage"};
  // "zqimage --help" shows every subcommand with its options,
  // "zqimage SUBCOMMAND --help" that subcommand's.
  tool.formatter(std::make_shared<Tool_help>());
  tool.set_help_flag();
  tool.set_help_all_flag("-h,--help", "this help");
  add_version_flag(tool, "zqimage");
  tool.footer(exit_status_help);

  std::vector<std::unique_ptr<Subcommand>> commands;
  for (Subcommand_factory make : subcommands)
    commands.push_back(make(tool));

  try
    {
      // What killed runs left in the temporary directory goes first.
      remove_stale_scratch_directories();
      if (std::optional<int> status = parse(tool, argc, argv))
        return *status;
      for (auto const &command : commands)
        if (command->chosen())
          {
            int status = command->run();
            flush_standard_output();
            return status;
          }
      throw Host_error{"no command", Host_error::Usage};
    }
  catch (...)
    {
      return report(tool, current_error());
    }
}
