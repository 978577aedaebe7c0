// zqsim: boots a packed image on a simulated Raspberry Pi and shows what the
// board's serial line shows, then what the boot left for the kernel.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <CLI/CLI.hpp>

#include "sim/handover.h"
#include "hostlib/hex.h"
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"
#include "tools/zqsim/json_output.h"
#include "hostlib/packer.h"
#include "platform/platform.h"
#include "sim/board_setup.h"
#include "sim/boot_prediction.h"
#include "sim/console_compare.h"
#include "sim/sim_board.h"
#include "hostlib/sdcard.h"
#include "tools/zqsim/svg_output.h"
#include "hostlib/version.h"
#include "formats/module_image.h"
#include "modules/boot_modules.h"

namespace {

// Boots one packed image on a simulated board and reports the result on standard output, in
// optional files and in the exit status. main() binds the options to a Command_line, parse() runs
// CLI11 over it, checked() turns the raw strings into a Run, and simulate() loads, boots, reads
// the hand-over back and prints. Errors after parsing travel as exceptions to main(), which prints
// one line and returns 1. A hand-over exists only if the kernel was entered, so the writers take
// it as an optional. The uses of plat here all come after the boot.
const char description[]
  = "Boots the packed bootstrapper image IMAGE (made by zqimage pack) on a simulated\n"
    "Raspberry Pi and prints exactly what the board's serial line shows (CR LF line\n"
    "ends kept). When the boot hands over to the kernel, the hand-over follows: the\n"
    "kernel info page of each node with its memory descriptors, the module\n"
    "information block's records and the kernel options record's fields.";

// What the help says from the board catalogue: each family's default
// firmware, the models, make run's emulated boards.
std::string catalogue_footer()
try
{
  Board_catalogue const &catalogue = Board_catalogue::installed();
  std::string text;
  // "u-boot-2023.01 on rpi3 and rpi4, u-boot-2025.01 on rpi5"
  std::vector<std::pair<std::string, std::vector<std::string>>> defaults;
  for (Board_model model : {Board_model::Rpi3, Board_model::Rpi4, Board_model::Rpi5})
    {
      std::string const firmware = firmware_name(card_firmware(model, catalogue));
      // A board joins the last group when its firmware is the same, else it opens a new group.
      // Only neighbours are merged: firmwares A, B, A for the three boards would list A twice.
      if (defaults.empty() || defaults.back().first != firmware)
        defaults.push_back({firmware, {}});
      defaults.back().second.push_back(board_name(model));
    }
  text += "The default firmware is the one zqimage sdcard puts on the board's card:\n";
  for (std::size_t i = 0; i < defaults.size(); ++i)
    {
      auto const &[firmware, boards] = defaults[i];
      text += (i ? ", " : "") + firmware + " on ";
      // The separator depends on the place in the list: nothing before the first board, " and "
      // before the last, a comma before the others. Three boards read "a, b and c", two read "a
      // and b".
      for (std::size_t b = 0; b < boards.size(); ++b)
        text += (b == 0 ? "" : b + 1 == boards.size() ? " and " : ", ") + boards[b];
    }
  text += ".\n"
          "\n"
          "Boards and models (the board catalogue, boards.json in zqimage's data\n"
          "directory): --board alone is the board's first model at its smallest size\n"
          "sold: rpi3 the Raspberry Pi 3 Model B (3-b, 1G), rpi4 the Raspberry Pi 4\n"
          "Model B with 1G (4-b), rpi5 the Raspberry Pi 5 with 2G (5-b, D0). --model\n"
          "names any model, QEMU's among them, the emulated boards of make run:\n";
  for (auto const &[name, machine] : catalogue.machines())
    if (machine.model)
      {
        // The first size and its first revision stand for the model, so a model in the catalogue
        // needs at least one size and that size at least one revision.
        Board_size const &size = machine.model->sizes.front();
        text += "  BOARD=" + machine.run_board + "  " + machine.model->name + ": " + machine.title
                + ", " + size_text(size.bytes) + ", revision " + hex(size.revisions.front().code)
                + ", " + size_text(size.mailbox.end - size.mailbox.start) + " of ARM memory\n";
      }
  return text;
}
catch (Host_error const &e)
{
  // The help has to print even if the catalogue cannot be read, so the error becomes part of its
  // text instead of leaving the function.
  return "The boards: " + e.message + "\n";
}

// The help's last part; the firmwares' loading, their defaults and make
// run's boards are the simulator's and the board catalogue's own facts.
std::string footer()
{
  std::string text
    = "Numbers are in C notation (decimal, 0x hexadecimal, 0 octal).\n"
      "\n"
      "The firmware loads the image where U-Boot does, as measured on the emulated\n"
      "Pi 3 and Pi 4 (on the Pi 5 a prediction from those): its pages right below the\n"
      "area U-Boot keeps at the top of the RAM, which begins below the end of the\n"
      "mailbox's RAM (Pi 3/4) or of the tree's first RAM bank (Pi 5, whose tree lies\n"
      "right below the area and the image below the tree) by\n";
  for (Firmware f : simulated_firmwares())
    {
      // The Pi 4's figure is printed for the Pi 5 as well; no separate size is asked for.
      text += std::string("  ") + firmware_name(f) + "  " + hex(firmware_area_size(f, Board_model::Rpi3))
              + " (Pi 3), " + hex(firmware_area_size(f, Board_model::Rpi4)) + " (Pi 4, Pi 5)";
      if (loader_reads_file_first(f))
        text += "; its boot manager\n"
                "                  reads the file into pages there first, and the image goes\n"
                "                  below them";
      text += "\n";
    }

  return text + catalogue_footer()
         + "A region the boot writes above the memory U-Boot maps (the Pi 5: 1 GiB; the\n"
           "Pi 4: 0xfc000000) is warned about: on the board the write faults.\n"
           "\n"
           "Exit status (with --compare: 0 when the log holds every predicted line, 5 at\n"
           "the first line that differs, 1 for a bad command line or input file):\n"
           "  0  the boot handed over to the kernel\n"
           "  1  bad command line or input file\n"
           "  2  the board reset (a failed boot ends so)\n"
           "  3  the processor halted\n"
           "  4  the boot touched an address where the simulated board has neither RAM nor a\n"
           "     device";
}

// The option's name goes into the message only. The whole text must be a number: parse_c_number()
// leaves end at the first character it did not use, so "4096x" stops at the x and is refused. end
// is looked at only after a successful parse.
unsigned long long number(std::string const &option, std::string const &text)
{
  unsigned long long v;
  const char *end;
  if (!parse_c_number(text, &v, &end) || *end)
    throw Host_error{option + ": not a number: '" + text + "'", Host_error::Usage};
  return v;
}

// A text of one character is that character, digits included: "7" is the key 7 with code 55, and
// code 7 has to be written "07" or "0x7". Longer texts are read as numbers, so "13" is Enter and
// "256" is refused.
int key_code(std::string const &text)
{
  // The cast keeps a byte above 0x7f positive where char is signed; the result is then from 0 to
  // 255 on both paths.
  if (text.size() == 1)
    return static_cast<unsigned char>(text[0]);
  unsigned long long v;
  const char *end;
  if (!parse_c_number(text, &v, &end) || *end || v > 0xff)
    throw Host_error{"--key: not a character code: '" + text
                       + "' (one character, or a code from 0 to 255 such as 13 for Enter)",
                     Host_error::Usage};
  return static_cast<int>(v);
}

// The command line as given, before it is checked.
struct Command_line
{
  // In the string members an empty value means that the option was not given, which is how
  // checked() tests them.
  std::string image;
  // Still the user's raw request; board_setup() resolves it against the catalogue.
  Board_request board;
  std::string load_address, svg, gdb_script, compare;
  std::vector<std::string> keys;
  bool json = false;
};

// What checked() makes and simulate() consumes. An empty svg_path or gdb_script_path means that
// the file is not wanted. The log is an optional and not a plain string because an empty log file
// is still a log to compare.
struct Run
{
  Board_setup board;
  std::string image_path, svg_path, gdb_script_path;
  bool json = false;
  std::optional<std::string> log; // the board's serial log to hold against the prediction
  std::string log_path;
};

// Does the checks that need no simulation, so a wrong option fails before the boot starts. It
// throws Host_error for wrong usage and lets the errors of read_file() and board_setup() pass
// through to main().
Run checked(Command_line const &c)
{
  Run run;
  if (c.image.empty())
    throw Host_error{"no image given", Host_error::Usage};
  run.image_path = c.image;
  run.svg_path = c.svg;
  run.gdb_script_path = c.gdb_script;
  run.json = c.json;
  if (!c.compare.empty())
    {
      // Both replace what goes to standard output, and simulate() can follow only one of them.
      if (c.json)
        throw Host_error{"--compare and --json exclude each other", Host_error::Usage};
      // Read before the boot, so an unreadable log ends the run early.
      std::vector<std::uint8_t> log = read_file(c.compare, "console log");
      run.log = std::string(log.begin(), log.end());
      run.log_path = c.compare;
    }
  // This assignment replaces the whole board setup. The keys and the load address below go into
  // its config, so they have to follow it; set earlier, they would be overwritten.
  run.board = board_setup(c.board, Board_catalogue::installed());

  Sim_board_config &config = run.board.config;
  for (std::string const &k : c.keys)
    config.keys.push_back(key_code(k));
  if (!c.load_address.empty())
    {
      // Without the option the address stays as board_setup() left it. 0x80000 passes; 0x80800
      // leaves a remainder of 2048 and is refused. 0 has no remainder, hence the second test.
      config.image_address = number("--load-address", c.load_address);
      if (config.image_address % 4096 || !config.image_address)
        throw Host_error{"--load-address: not a multiple of 4096 above 0 (UEFI loads images on "
                         "page boundaries)",
                         Host_error::Usage};
    }
  return run;
}

// Every ELF module the boot loaded: the kernel, then each node's root pager
// and root task, the ones the boot picks for the node. A root module was
// moved by what its entry in the node's info page differs from its file's.
void list_elf_modules(Handover &h, Packed_image const &packed)
{
  Boot_modules_image_mode const &modules = plat->modules();
  short kernel = modules.find_module_for_node(Mod_info::Kernel, 0);
  // The kernel is listed once, under node 0, with the entry and offset the hand-over already
  // carries. Only the root modules need their offset worked out below.
  h.elf_modules.push_back(
    {unsigned(kernel), unsigned(Mod_info::Kernel), 0, h.entry, h.relocation_offset});
  for (Handover_node const &n : h.nodes)
    {
      // Without an info page there are no entries to compare, so the node adds no modules.
      if (!n.info_page)
        continue;
      std::pair<unsigned, std::uint64_t> const roots[]
        = {{Mod_info::Root_pager, n.info_page->root_pager_entry},
           {Mod_info::Root_task, n.info_page->root_task_entry}};
      for (auto [kind, entry] : roots)
        {
          short index = modules.find_module_for_node(kind, n.node);
          // A node may lack a root module, and an entry of 0 in the info page means none was set;
          // neither gives an offset.
          if (index < 0 || !entry)
            continue;
          // A file entry of 0x1000 and a page entry of 0x8001000 give 0x8000000. For a module
          // moved down the unsigned difference wraps around, and adding it to a file address still
          // gives the loaded address modulo 2^64.
          std::uint64_t offset = entry - elf_file_entry(packed.modules.at(index).contents);
          h.elf_modules.push_back({unsigned(index), kind, n.node, entry, offset});
        }
    }
}

// The addresses a debugger needs, as convenience variables of a gdb script:
// where the firmware loaded the bootstrapper (its symbol file is linked at
// 0), the kernel's entry and node 0's info page, and each ELF module's
// relocation offset, named by its kind (and node, beyond node 0).
// The image's name stays out: a line end in it would make a command.
void write_gdb_script(std::string const &path, Board_model model, Sim_board const &board,
                      std::optional<Handover> const &handover)
{
  std::string text = std::string("# zqsim: where the boot on the ") + board_name(model) + " under "
                     + firmware_name(board.firmware()) + " puts what a debugger needs\n";
  // Appends one assignment to text. The fixed parts and a value of up to 18 characters leave 65 of
  // the 96 bytes for the name; snprintf() would cut a longer line, its line end included.
  auto set = [&text](std::string const &name, std::uint64_t value) {
    char line[96];
    std::snprintf(line, sizeof line, "set $zq_%s = %#llx\n", name.c_str(),
                  static_cast<unsigned long long>(value));
    text += line;
  };
  set("bootstrap_load", board.image_range().start);
  // The script is written even if the boot failed: the load address is known by then, and it is
  // what debugging such a boot needs.
  if (!handover)
    text += "# the boot did not hand over to a kernel\n";
  else
    {
      set("kernel_entry", handover->entry);
      // The variable's name carries no node number, so the pages of other nodes are left out.
      for (Handover_node const &n : handover->nodes)
        if (n.node == 0 && n.info_page)
          set("info_page", n.info_page->address);
      for (Handover_elf_module const &m : handover->elf_modules)
        {
          // The node number goes between the kind and the suffix: the root pager of node 1 becomes
          // $zq_rootpager1_offset, that of node 0 plain $zq_rootpager_offset.
          std::string name = kind_name(m.kind);
          if (m.node)
            name += std::to_string(m.node);
          set(name + "_offset", m.relocation_offset);
        }
    }
  write_file_atomically(
    path, Bytes_view(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

// The first line of the board's log that differs from the prediction, both
// lines and what such a difference usually means; 0 when none does, else 5.
int print_comparison(std::string const &path, Console_comparison const &c)
{
  if (c.same)
    {
      std::printf("%s: every line of the prediction is in the board's log, in order\n",
                  path.c_str());
      return 0;
    }
  // Line numbers count from 1 here; 0 says that the log ended before the predicted line was found.
  if (c.log_line)
    std::printf("%s:%zu: the first line that differs from the prediction (its line %zu)\n",
                path.c_str(), c.log_line, c.predicted_line);
  else
    std::printf("%s: the log has no line for the prediction's line %zu\n", path.c_str(),
                c.predicted_line);
  std::printf("  board:      %s\n  prediction: %s\nThis usually means %s.\n",
              c.log_line ? printable(c.log_text).c_str() : "(none)",
              printable(c.predicted_text).c_str(),
              c.meaning.c_str());
  return 5;
}

// The statuses must agree with the list in footer() and with end_name() in the JSON output. 1 is
// left to errors and 5 to print_comparison(), so a script can tell them from the end of a boot.
int exit_status(Sim_board::Outcome outcome)
{
  switch (outcome)
    {
    case Sim_board::Outcome::Kernel_entered: return 0;
    case Sim_board::Outcome::Reset: return 2;
    case Sim_board::Outcome::Halted: return 3;
    default: return 4;
    }
}

// Returns the exit status for a boot that ran, however it ended, and throws for an input or output
// error. The serial text, the JSON object or the comparison goes to standard output; notes,
// warnings and the reason of a failed boot go to standard error, so the output can be piped or
// compared.
int simulate(Run run)
{
  for (std::string const &note : run.board.notes)
    std::fprintf(stderr, "zqsim: note: %s\n", note.c_str());
  // The boot trusts the image it is part of; the simulator does not. The
  // file is mapped, checked in place and copied once, into the RAM.
  Packed_image packed = read_packed_image_file(run.image_path);
  Sim_board_config const &config = run.board.config;
  Sim_board board(config);
  // Errors from loading get the image's path in front, since they arise where the path is not
  // known.
  with_context("image '" + run.image_path + "': ", [&] { board.load_image(*packed.source); });
  Sim_board::Outcome outcome = board.boot();

  std::optional<Handover> handover;
  if (outcome == Sim_board::Outcome::Kernel_entered)
    {
      short kernel = plat->modules().find_module_for_node(1, 0);
      with_context("reading the hand-over: ", [&] {
        // Reads the RAM as the boot left it, so it has to follow boot(). The kernel's file
        // contents come from the mapped image, not from the simulated RAM. The last argument is
        // true for a JSON run only.
        handover
          = read_handover(board.memory(), packed.modules.at(kernel).contents, board.kernel_entry(),
                          plat->first_node(), plat->num_nodes(), run.json);
        // Has to run before the writers below: the gdb script and the JSON object take their ELF
        // modules from the list it fills.
        list_elf_modules(*handover, packed);
      });
      for (std::string const &f : mapped_top_findings(run.board.mapped_top))
        std::fprintf(stderr, "zqsim: warning: %s\n", f.c_str());
    }
  // The kernel's file was read in place: a file that shrank meanwhile made
  // the boot of zeros.
  packed.source->check_intact();
  // Written after check_intact(), so that an image that changed during the run ends in an error
  // before it leaves a picture or a script. Both files are also written with --compare or --json.
  if (!run.svg_path.empty())
    write_svg_file(run.svg_path, board, handover);
  if (!run.gdb_script_path.empty())
    write_gdb_script(run.gdb_script_path, config.model, board, handover);

  int status = exit_status(outcome);
  // The comparison's result replaces the boot's status: a log that matches the prediction gives 0
  // even if the predicted boot ends in a reset.
  if (run.log)
    status = print_comparison(run.log_path, compare_console(*run.log, board.serial()));
  else if (run.json)
    print_json(stdout, board, config.model, status, handover);
  else
    {
      // fwrite() with the size, because the serial text can hold a zero byte that would end a %s
      // early, and its CR LF line ends must stay as they are.
      std::fwrite(board.serial().data(), 1, board.serial().size(), stdout);
      if (handover)
        {
          std::printf("\n== hand-over ==\n");
          print_handover(stdout, *handover);
        }
    }
  // Standard output is buffered and standard error is not; without the flush the message below
  // could appear before the serial text it explains.
  flush_standard_output();

  // Looks at the outcome, not at the status, so the reason is also told when a comparison has
  // replaced the status.
  switch (outcome)
    {
    case Sim_board::Outcome::Kernel_entered: break;
    case Sim_board::Outcome::No_device:
      std::fprintf(stderr,
                   "zqsim: the boot touched %#llx, where the simulated board has neither "
                   "RAM nor a device\n",
                   static_cast<unsigned long long>(board.touched_address()));
      break;
    default:
      std::fprintf(stderr, outcome == Sim_board::Outcome::Reset ? "zqsim: the board reset\n"
                                                                : "zqsim: the processor halted\n");
    }
  return status;
}

// Returns 1 so that parse() can print the message and give the status in one statement.
int usage_error(std::string const &message)
{
  std::fprintf(stderr, "zqsim: %s\nTry 'zqsim --help'.\n", message.c_str());
  return 1;
}

// Reads the command line into the places its options are bound to (c's);
// the exit status when it asks for the help or the version, or CLI11
// refuses it.
std::optional<int> parse(CLI::App &tool, Command_line const &c, int argc, char **argv)
{
  // CLI11 derives Success and ExtrasError from ParseError, so the handlers must stand in this
  // order; with ParseError first, --help would be reported as a usage error.
  try
    {
      tool.parse(argc, argv);
      // An empty result means "carry on"; 0 could not say so, because it is also the status after
      // the help.
      return std::nullopt;
    }
  catch (CLI::Success const &e)
    {
      // exit() prints the help or version text and returns its status.
      return tool.exit(e);
    }
  catch (CLI::ExtrasError const &)
    {
      // A leftover that starts with a dash is taken for a mistyped option and named first. A lone
      // "-" does not count as one, so it falls through to the message about images.
      for (std::string const &arg : tool.remaining())
        if (arg.size() > 1 && arg[0] == '-')
          return usage_error("unknown option '" + arg + "'");
      // IMAGE takes one value, so a leftover without a dash is a second image; c.image already
      // holds the first.
      return usage_error("more than one image: '" + c.image + "' and '" + tool.remaining().front()
                         + "'");
    }
  catch (CLI::ParseError const &e)
    {
      return usage_error(e.what());
    }
}
}

int main(int argc, char **argv)
{
  CLI::App tool{description, "zqsim"};
  Command_line c;
  // Set before parsing, and no option here changes it.
  c.board.data_dir = default_data_dir();
  tool.set_help_flag("-h,--help", "this text");
  add_version_flag(tool, "zqsim");
  // Not marked as required for CLI11: checked() reports the missing image in its own words.
  tool.add_option("IMAGE", c.image, "the packed image")->type_name("");
  tool
    .add_option("--board", c.board.board,
                "the board: rpi3, rpi4 or rpi5 (default rpi3), alone its first model at its "
                "smallest size sold (see below)")
    ->type_name("BOARD");
  tool
    .add_option("--model", c.board.model,
                "a model of the board catalogue (see below): the board boots with the memory "
                "that model's firmware reports")
    ->type_name("MODEL");
  tool
    .add_option("--firmware", c.board.firmware,
                "the UEFI firmware whose loading the board follows: " + simulated_firmware_names()
                  + " (default: the one zqimage sdcard puts on the board's card)")
    ->type_name("NAME");
  tool
    .add_option("--revision", c.board.revision,
                "the board revision code: with --model (or on the Pi 5) one of the model's, "
                "which gives its size; else what the Pi 3/4 firmware mailbox answers")
    ->type_name("N");
  tool
    .add_option("--ram", c.board.ram,
                "with --model: the board's size, one of those it is sold with (5-b: 2G, 4G, 8G, "
                "16G), filled in as its firmware does; else the RAM the firmware reports: on the "
                "Pi 3/4 the mailbox's ARM memory, both numbers in 32 bits; on the Pi 5 the one "
                "range of the tree's memory node. SIZE takes a K, M or G suffix")
    ->type_name("SIZE[@BASE]");
  tool
    .add_option("--dtb", c.board.tree,
                "the device tree the firmware hands over (default on the Pi 5: Debian's tree of "
                "the model's SoC stepping, installed with zqimage's data, its memory filled in by "
                "size): the Pi 5 board's RAM comes from it; on the Pi 3/4 it stands in U-Boot's "
                "configuration table, where -passfdt finds it")
    ->type_name("FILE");
  // allow_extra_args(false) gives each --key one value. As the option fills a vector, "--key a
  // IMAGE" would otherwise take the image's path as a second key. take_all() keeps the values of
  // repeated options in the order given.
  tool
    .add_option("--key", c.keys,
                "a key typed on the serial line, in order; repeatable. K is one character, or "
                "a character code in C notation (13 or 0xd for Enter). Once the keys run out "
                "the line answers Enter, so a prompt never hangs the run.")
    ->type_name("K")
    ->allow_extra_args(false)
    ->take_all();
  tool
    .add_option("--load-address", c.load_address,
                "where the firmware loads the image: a multiple of 4096 where the whole image "
                "lies in the RAM the firmware knows (default: where U-Boot puts it, see below)")
    ->type_name("ADDR");
  tool
    .add_option("--compare", c.compare,
                "hold the board's serial log LOG (as a terminal program saved it) against the "
                "prediction instead of printing it: the first line that differs, from the "
                "bootstrapper's first line on, and what such a difference usually means "
                "(docs/real-boards.md)")
    ->type_name("LOG");
  tool.add_flag("--json", c.json,
                "print, instead of the serial line and the text hand-over, one JSON object with "
                "both, the firmware's placement and how the boot ended (docs/zqsim-json.md)");
  tool
    .add_option("--svg", c.svg,
                "write a picture of the memory at hand-over: every RAM bank the kernel gets, the "
                "memory descriptors, the modules and the firmware's memory, with a legend of the "
                "descriptor types; heights grow with the logarithm of the size")
    ->type_name("FILE");
  tool
    .add_option("--gdb-script", c.gdb_script,
                "write a gdb script that sets, as $zq_... variables, where the boot puts what a "
                "debugger needs: the bootstrapper's load address ($zq_bootstrap_load), the "
                "kernel's entry ($zq_kernel_entry), node 0's info page ($zq_info_page) and each "
                "ELF module's relocation offset ($zq_kernel_offset, $zq_rootpager_offset, "
                "$zq_roottask_offset); see docs/debugging.md")
    ->type_name("FILE");
  // The function itself is passed, not its result, so the catalogue is read for the footer only
  // when the help is printed. Options have to be added above the loop that follows, since it sets
  // the policy on those that exist by then.
  tool.footer(footer);
  // Options seen once: a second --board is an error, not a silent override.
  for (CLI::Option *o : tool.get_options())
    if (o->get_name() != "--key" && o->get_name() != "IMAGE")
      o->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // Whatever had to be said is already printed when a status comes back.
  if (std::optional<int> status = parse(tool, c, argc, argv))
    return *status;
  try
    {
      // checked() finishes before simulate() starts, so a bad option costs no boot.
      return simulate(checked(c));
    }
  catch (...)
    {
      // Statuses 2 to 4 tell how the boot ended: every error is 1, wrong
      // usage too.
      std::fprintf(stderr, "zqsim: %s\n", current_error().message.c_str());
      return 1;
    }
}
