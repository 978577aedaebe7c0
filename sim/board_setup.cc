// From a command line's board, model, size and revision to the simulated
// board and what its firmware reports.
#include "sim/board_setup.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include "hostlib/host_io.h"
#include "hostlib/hex.h"

namespace {

// Every bad option ends here, so the caller sees one Host_error of status Usage; being noreturn,
// it lets the code after a failed check rely on that check having passed.
[[noreturn]] void refuse(std::string const &message)
{
  throw Host_error{message, Host_error::Usage};
}

// The revision code --revision gives.
std::uint32_t revision_option(std::string const &text)
{
  unsigned long long v;
  const char *end;
  // A non-zero *end means text is left after the number, so "12z" is refused rather than read as
  // 12.
  if (!parse_c_number(text, &v, &end) || *end)
    refuse("--revision: not a number: '" + text + "'");
  if (v > 0xffffffffull)
    refuse("--revision: larger than 32 bits: '" + text + "'");
  return static_cast<std::uint32_t>(v);
}

// A failure to fill the tree is rethrown as a usage error that names the tree's path, which the
// inner message is not relied on to give.
void fill_tree(std::vector<std::uint8_t> &tree, std::string const &path,
               std::vector<Ram_range> const &ranges)
{
  try
    {
      fill_tree_memory(tree, ranges);
    }
  catch (Host_error const &e)
    {
      refuse("'" + path + "': " + e.message);
    }
}

// The model and the size sold the request names; a board alone stands for
// its family's first model at its smallest size.
struct Chosen
{
  Board_model_entry const *model;
  Board_size const *size;
  Board_revision const *revision;
};

// The pointers returned lead into the catalogue's entries, and board_setup keeps the model's in
// its result, so the catalogue must outlive both. Notes go straight into setup.
Chosen choose(Board_request const &r, Board_catalogue const &catalogue, Board_setup &setup)
{
  Chosen c{};
  if (r.model.empty())
    {
      std::string board = r.board.empty() ? "rpi3" : r.board;
      Board_model bm;
      if (!board_model_of(board, &bm))
        refuse("--board: unknown board '" + board + "' (rpi3, rpi4 or rpi5)");
      // A catalogue without the board's models cannot serve the request.
      try
        {
          c.model = &catalogue.first_of(board);
        }
      catch (Host_error const &e)
        {
          refuse(e.message);
        }
    }
  else
    {
      try
        {
          c.model = &catalogue.model(r.model);
        }
      catch (Host_error const &e)
        {
          refuse("--model: " + e.message);
        }
      if (!r.board.empty() && r.board != c.model->family->name)
        refuse("--model: the " + c.model->name + " is a " + c.model->family->name + " board, not "
               + r.board);
    }

  // The defaults are the first size and that size's first revision, so each model needs at least
  // one size and each size one revision. The options below replace them.
  c.size = &c.model->sizes.front();
  c.revision = &c.size->revisions.front();
  bool const explicit_model = !r.model.empty();
  // A board whose RAM comes from its firmware's tree (the Pi 5 class) has
  // the size of its revision; else --revision alone is the mailbox's answer.
  if (!r.revision.empty() && (explicit_model || c.model->family->board_tree))
    {
      std::uint32_t code = revision_option(r.revision);
      // The lookup sets both the size and the revision, so a revision code alone also decides how
      // much RAM the board has.
      if (!c.model->revision(code, &c.size, &c.revision))
        refuse("--revision: " + hex(code) + " is no revision of the " + c.model->name);
    }
  if (!r.ram.empty() && explicit_model)
    {
      Ram_range ram = ram_option(r.ram);
      // With a model, --ram is a size and not a placed range: "4G" gives start 0 and end
      // 0x100000000, and that end is looked up among the sizes sold. A base other than 0 finds
      // none.
      Board_size const *size = ram.start == 0 ? c.model->size(ram.end) : nullptr;
      if (!size)
        refuse("--ram: the " + c.model->name + " is sold with " + c.model->sizes_sold()
               + " (with --model, --ram is the board's size)");
      // With --revision given, c.size is already that revision's size, so the two options must
      // agree; both pointers come from the same model, so comparing them is enough.
      if (!r.revision.empty() && size != c.size)
        refuse("--revision: " + hex(c.revision->code) + " is a " + size_text(c.size->bytes)
               + " board, not " + size_text(size->bytes));
      c.size = size;
      // The default revision belonged to the first size, so it has to follow the new one; an
      // explicit revision has just been shown to fit.
      if (r.revision.empty())
        c.revision = &size->revisions.front();
    }
  if (!c.model->served)
    setup.notes.push_back("this project does not serve the " + c.model->name + ": "
                          + c.model->not_served);
  if (!explicit_model && r.ram.empty() && r.revision.empty())
    setup.notes.push_back("--board " + c.model->family->name + " alone is the "
                          + c.model->name + " with " + size_text(c.size->bytes)
                          + " (--model and --ram choose another)");
  return c;
}

}

bool parse_c_number(std::string const &text, unsigned long long *value, const char **end)
{
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a failure here.
  errno = 0;
  char *e;
  *value = std::strtoull(text.c_str(), &e, 0);
  *end = e;
  // No digits leave e at the start. strtoull takes a minus sign and wraps, turning "-1" into
  // 2^64-1, hence the test of the first character.
  return e != text.c_str() && errno == 0 && text[0] != '-';
}

// The result is a half-open range: "512M@0x40000000" reads 512, shifts it by 20 to 0x20000000 and
// gives {0x40000000, 0x60000000}. Without @BASE the range starts at 0.
Ram_range ram_option(std::string const &text)
{
  unsigned long long size;
  const char *end;
  if (!parse_c_number(text, &size, &end))
    refuse("--ram: not a size: '" + text + "'");
  unsigned shift = 0;
  switch (*end)
    {
    case 'K':
    case 'k': shift = 10; break;
    case 'M':
    case 'm': shift = 20; break;
    case 'G':
    case 'g': shift = 30; break;
    default: break;
    }
  if (shift)
    ++end;
  // Only one suffix letter has been skipped, so "4GB" stops at the B and is refused.
  if (*end && *end != '@')
    refuse("--ram: not SIZE[@BASE]: '" + text + "'");
  // Checked before shifting, since the shift would drop high bits silently: with G the largest
  // size accepted is 0x3ffffffff.
  if (size > (~0ull >> shift))
    refuse("--ram: size larger than 64 bits: '" + text + "'");
  unsigned long long base = 0;
  // end + 1 becomes a temporary string that lives until this condition ends, and end then points
  // into it. *end must be read here and not afterwards.
  if (*end == '@' && (!parse_c_number(end + 1, &base, &end) || *end))
    refuse("--ram: not a number: '" + text + "'");
  return {base, base + (size << shift)};
}

// The model is chosen first, because the firmware build, the mailbox's answers and the tree all
// depend on it. The Pi 3/4 class then takes its RAM from the mailbox fields, the Pi 5 class from
// the tree's memory node, which is filled in and then cut to U-Boot's banks.
Board_setup board_setup(Board_request const &r, Board_catalogue const &catalogue)
{
  Board_setup setup;
  Chosen const c = choose(r, catalogue, setup);
  setup.model = c.model;
  std::string const &family = c.model->family->name;
  Board_model board;
  board_model_of(family, &board);
  setup.config = default_board_config(board);
  Sim_board_config &config = setup.config;
  bool const pi5 = board == Board_model::Rpi5;

  Firmware firmware = card_firmware(board, catalogue);
  if (!r.firmware.empty() && !firmware_by_name(r.firmware, &firmware))
    refuse("--firmware: unknown firmware '" + r.firmware + "' (" + simulated_firmware_names()
           + ")");
  U_boot_build const *u_boot = c.model->u_boot(firmware_name(firmware));
  if (!u_boot)
    refuse("--firmware: " + std::string(firmware_name(firmware)) + " has no build for the "
           + c.model->family->title);
  config.firmware = firmware;
  setup.mapped_top = u_boot->mapped_top;

  bool const explicit_model = !r.model.empty();
  if (!pi5)
    {
      // Without a model, choose has not matched --revision against this class's catalogue entries,
      // so any 32-bit code passes through as given.
      config.revision = r.revision.empty() ? c.revision->code : revision_option(r.revision);
      Ram_range mailbox = c.size->mailbox;
      if (!r.ram.empty() && !explicit_model)
        {
          mailbox = ram_option(r.ram);
          // Start and length are tested, not the end, as these are the two values stored: "4G" has
          // length 0x100000000 and is refused.
          if (mailbox.start > 0xffffffffull || mailbox.end - mailbox.start > 0xffffffffull)
            refuse("--ram: size or base larger than 32 bits, as the mailbox answers them: '" + r.ram
                   + "'");
        }
      config.vc_ram_base = static_cast<std::uint32_t>(mailbox.start);
      config.vc_ram_size = static_cast<std::uint32_t>(mailbox.end - mailbox.start);
    }

  // The tree: the one given, else the installed one for the board.
  setup.tree_path = r.tree;
  // The tree follows the chosen revision's stepping, so an option that changes the revision can
  // change the tree too.
  if (setup.tree_path.empty() && pi5)
    setup.tree_path = r.data_dir + "/" + c.model->family->debian_trees.at(c.revision->stepping);
  if (setup.tree_path.empty() && r.pi34_tree)
    for (std::string const &folder : r.tree_folders)
      {
        // With an error_code, a missing or unreadable folder counts as no match instead of
        // throwing, and the next folder is tried; the first match wins.
        std::error_code error;
        if (std::filesystem::is_regular_file(folder + "/" + c.model->tree, error))
          {
            setup.tree_path = folder + "/" + c.model->tree;
            break;
          }
      }
  if (!setup.tree_path.empty())
    config.dtb = read_tree_file(setup.tree_path);
  if (!pi5)
    return setup;

  // The Pi 5's firmware fills in the tree's memory by the board's size; a
  // tree given without a model goes as it is, or with --ram's one range.
  if (!r.ram.empty() && !explicit_model)
    fill_tree(config.dtb, setup.tree_path, {ram_option(r.ram)});
  else if (explicit_model || r.tree.empty())
    fill_tree(config.dtb, setup.tree_path, c.size->tree_memory);
  else if (tree_memory_unfilled(config.dtb))
    setup.notes.push_back("the memory node of '" + r.tree
                          + "' has size 0, as the firmware's trees are before it fills them in; "
                            "--ram SIZE[@BASE] or --model fills it in");

  // U-Boot rewrites the memory node from its banks, which hold no more
  // ranges than it has banks.
  std::vector<Ram_range> ram = tree_ram(config.dtb);
  // A dram_banks of 0 means no limit.
  if (u_boot->dram_banks && ram.size() > u_boot->dram_banks)
    {
      std::uint64_t kept = 0, all = 0;
      for (std::size_t i = 0; i < ram.size(); ++i)
        (i < u_boot->dram_banks ? kept : all) += ram[i].end - ram[i].start;
      // Until here all holds only the dropped ranges. With 2 banks and ranges of 1G, 2G and 1G,
      // kept is 3G and all goes from 1G to 4G.
      all += kept;
      ram.resize(u_boot->dram_banks);
      // The tree is written again from the shortened list, so the simulated kernel sees the same
      // memory as the note reports.
      fill_tree(config.dtb, setup.tree_path, ram);
      setup.notes.push_back(std::string(firmware_name(firmware)) + " keeps "
                            + std::to_string(u_boot->dram_banks) + " memory banks: the kernel is "
                            + "told of " + size_text(kept) + " of the tree's " + size_text(all));
    }
  return setup;
}
