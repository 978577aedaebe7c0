// A card read as each board's firmware reads it (hostlib/card_check.h).
#include "hostlib/card_check.h"

#include <libfdt.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"
#include "hostlib/mbr.h"
#include "hostlib/pe_image.h"
#include "hostlib/run_program.h"
#include "hostlib/sdcard.h"
#include "hostlib/secure_boot.h"
#include "hostlib/signature_checks.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string lower(std::string s)
{
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimmed(std::string s)
{
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

// The partition's files by their names in capitals, as FAT matches them.
class Card_folder
{
public:
  explicit Card_folder(fs::path const &root)
  {
    // Lexically: a file of sdcard's staging folder is a link to where it
    // lies, which fs::relative would follow.
    for (auto const &entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file())
        _files[fat_name(entry.path().lexically_relative(root).generic_string())] = entry.path();
  }

  fs::path const *find(std::string const &name) const
  {
    auto it = _files.find(fat_name(name));
    return it == _files.end() ? nullptr : &it->second;
  }

private:
  std::map<std::string, fs::path> _files;
};

// What config.txt sets for one model: each setting's last value among the
// lines the model's firmware reads. A line under a filter this reading
// does not know (a GPIO, a display, tryboot, a serial number) may or may
// not be read; such a setting names its filter.
struct Config_value
{
  std::string value;
  std::string unknown_filter;
};
using Config = std::map<std::string, Config_value>;

// The filters the catalogue's models answer to, as the firmware names
// them: a section under one of them applies to those models alone. Model
// filters replace each other; [all] ends every condition, [none] reads
// nothing.
std::set<std::string> model_filters(std::vector<Board_model_entry> const &models)
{
  std::set<std::string> filters;
  for (Board_model_entry const &m : models)
    for (std::string const &f : m.config_filters)
      filters.insert(lower(f));
  return filters;
}

Config config_for(fs::path const &config_txt, Board_model_entry const &model,
                  std::set<std::string> const &known_filters)
{
  Config config;
  std::ifstream in(config_txt);
  bool model_matches = true, never = false;
  std::string unknown;
  for (std::string line; std::getline(in, line);)
    {
      line = trimmed(line);
      if (line.empty() || line[0] == '#')
        continue;
      if (line[0] == '[')
        {
          std::string filter = lower(trimmed(line.substr(1, line.find(']') - 1)));
          if (filter == "all")
            model_matches = true, never = false, unknown.clear();
          else if (filter == "none")
            never = true;
          else if (known_filters.count(filter))
            model_matches
              = std::count(model.config_filters.begin(), model.config_filters.end(), filter) > 0;
          else
            unknown = "[" + filter + "]";
          continue;
        }
      std::size_t eq = line.find('=');
      if (!model_matches || never || eq == std::string::npos)
        continue;
      config[lower(trimmed(line.substr(0, eq)))] = {trimmed(line.substr(eq + 1)), unknown};
    }
  return config;
}

// The card as every model's verdict reads it, each part read once.
struct Card
{
  Card_folder folder;
  std::set<std::string> known_filters;
  std::string image_fault; // why EFI/BOOT/BOOTAA64.EFI is no image U-Boot starts; empty: none
  std::vector<Card_u_boot> builds;
  std::string data_dir;
  std::map<std::string, Bytes> data_builds;     // by path under DATA, as read
  std::optional<std::string> signature_verdict; // signature_fault's, once read

  Bytes const &data_build(std::string const &path)
  {
    auto it = data_builds.find(path);
    if (it == data_builds.end())
      {
        std::error_code ec;
        fs::path file = fs::path(data_dir) / path;
        Bytes bytes = fs::is_regular_file(file, ec) ? read_file(file.string(), "U-Boot") : Bytes{};
        it = data_builds.emplace(path, std::move(bytes)).first;
      }
    return it->second;
  }

  // The build of zqimage's that `kernel` is, a build with Secure Boot also
  // with the owner's keys in its slot (`keys`); null: none of them.
  Card_u_boot const *u_boot_build(fs::path const &kernel, std::optional<Secure_boot_keys> &keys)
  {
    Bytes bytes = read_file(kernel.string(), "kernel");
    keys.reset();
    for (Card_u_boot const &b : builds)
      {
        Bytes const &build = data_build(b.path);
        if (bytes.empty() || build.empty())
          continue;
        if (build == bytes)
          return &b;
        Secure_boot_keys in_slot;
        if (b.secure && read_key_slot(bytes, build, in_slot))
          {
            keys = std::move(in_slot);
            return &b;
          }
      }
    return nullptr;
  }

  // What the card's U-Boot does with the image under that db and dbx: "" when it
  // starts it, else why not.
  std::string signature_fault(Secure_boot_keys const &keys)
  {
    if (signature_verdict)
      return *signature_verdict;
    Bytes file = read_file(folder.find(image_on_card)->string(), "packed image");
    Signature_verdict verdict
      = check_signatures(read_pe(Bytes_view(file)), certificates_in(keys.db, "the card's db"),
                         "the card's db", revocations_in(keys.dbx, "the card's dbx"));
    std::string why;
    for (std::string const &r : verdict.reasons)
      why += (why.empty() ? "" : "; ") + r;
    signature_verdict
      = verdict.accepted ? "" : "its U-Boot with Secure Boot refuses the image: " + why;
    return *signature_verdict;
  }
};

std::string image_fault(Card_folder const &folder)
{
  fs::path const *image = folder.find(image_on_card);
  if (!image)
    return std::string("no ") + image_on_card + ", the image U-Boot starts";
  try
    {
      read_packed_image_file(image->string());
      return "";
    }
  catch (Host_error const &e)
    {
      return std::string(image_on_card) + " is no packed image: " + e.message;
    }
}

bool is_tree(fs::path const &file)
{
  Bytes bytes = read_file(file.string(), "device tree");
  return fdt_check_full(bytes.data(), bytes.size()) == 0;
}

// The trees the firmware loads for the model, each with the steppings it
// is loaded on (empty: every board of the model).
std::map<std::string, std::set<std::string>> trees_for(Board_model_entry const &model)
{
  std::map<std::string, std::set<std::string>> trees;
  for (Board_size const &size : model.sizes)
    for (Board_revision const &r : size.revisions)
      trees[model.tree_for(r.stepping)].insert(r.stepping);
  if (trees.size() == 1)
    trees.begin()->second.clear();
  return trees;
}

std::string steppings_text(std::set<std::string> const &steppings)
{
  std::string text;
  for (std::string const &s : steppings)
    text += (text.empty() ? "" : "/") + s;
  return text;
}

// The first step of the model's boot that fails, or "" when it gets to the
// image; `partial` names the steppings it does not get there on, `unproven`
// gathers what the verdict rests on that no board showed.
std::string first_fault(Board_model_entry const &model, Card &card, std::string &partial,
                        std::string &unproven)
{
  auto doubt = [&](std::string const &what) { unproven += (unproven.empty() ? "" : "; ") + what; };
  if (!model.served)
    return "not served: " + model.not_served;

  // QEMU starts U-Boot itself with the board's tree: of the card it reads
  // only what U-Boot reads.
  Config config;
  if (!model.emulated)
    {
      for (std::string const &file : model.family->boot_files)
        if (!card.folder.find(file))
          return "no " + file + ", which its firmware loads first";
      if (fs::path const *config_txt = card.folder.find("config.txt"))
        config = config_for(*config_txt, model, card.known_filters);
      for (auto const &[key, setting] : config)
        if (!setting.unknown_filter.empty())
          doubt("config.txt sets " + key + " under " + setting.unknown_filter
                + ", which this reading does not evaluate");
    }
  auto set = [&](std::string const &key) -> std::string const * {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &it->second.value;
  };

  // The firmware's kernel: U-Boot, and which build of it. What another
  // firmware (an armstub=, a kernel= of the user's own) needs is not read.
  Card_u_boot const *u_boot = nullptr;
  std::optional<Secure_boot_keys> keys;
  if (!model.emulated)
    {
      std::string const *kernel = set("kernel"), *armstub = set("armstub");
      if (!kernel && armstub)
        doubt("config.txt names armstub=" + *armstub
              + " and no kernel=: a firmware of its own,"
                " not read further");
      else if (!kernel)
        return "config.txt names no kernel= for it, so its firmware looks for a Linux kernel";
      fs::path const *kernel_file = kernel ? card.folder.find(*kernel) : nullptr;
      if (kernel && !kernel_file)
        return "no " + *kernel + ", which config.txt names as its kernel=";
      if (kernel_file)
        u_boot = card.u_boot_build(*kernel_file, keys);
      if (kernel_file && !u_boot)
        doubt("kernel=" + *kernel
              + " is no U-Boot build of zqimage's: a firmware of its own,"
                " not read further");
    }
  else if (fs::path const *kernel_file = card.folder.find("u-boot.bin"))
    u_boot = card.u_boot_build(*kernel_file, keys); // the rig starts the card's own build
  if (u_boot)
    {
      U_boot_build const *serving = model.u_boot(u_boot->firmware);
      std::string name = u_boot->firmware + "'s " + u_boot->build;
      if (!serving)
        return name + " does not run on it (no build of that U-Boot does)";
      if (serving->build != u_boot->build)
        return name + " does not run on it (it takes " + serving->build + ")";
      if (u_boot->boot_script && !card.folder.find("boot.scr"))
        return "no boot.scr, which " + name + " runs to start the image";
    }

  if (!model.emulated)
    {
      // The tree the firmware picks by name and hands to U-Boot.
      std::string const *named = set("device_tree");
      auto trees
        = named ? std::map<std::string, std::set<std::string>>{{*named, {}}} : trees_for(model);
      // A model of several steppings boots on those whose tree is there. A
      // U-Boot with a tree of its own needs none; another firmware's need is
      // not known.
      bool const needed = !model.needs_own_tree.empty() || (u_boot && u_boot->tree_from_firmware);
      // device_tree= without a name: the firmware loads no tree at all.
      if (named && named->empty())
        {
          if (needed)
            return "config.txt sets device_tree= to no file, so its firmware hands over no tree"
                   + (u_boot && u_boot->tree_from_firmware
                        ? ", which " + u_boot->firmware + " takes from it"
                        : std::string());
          trees.clear();
        }
      std::size_t missing = 0;
      for (auto const &[tree, steppings] : trees)
        {
          fs::path const *file = card.folder.find(tree);
          if (!file && !needed)
            {
              if (!u_boot)
                doubt("no " + tree + ", which its firmware loads by name if it is there");
              continue;
            }
          std::string fault
            = !file ? "no " + tree + ", "
                        + (model.needs_own_tree.empty() ? "the tree its firmware loads by name and "
                                                            + u_boot->firmware + " takes from it"
                                                        : model.needs_own_tree)
              : !is_tree(*file) ? tree + " is no device tree"
                                : "";
          if (fault.empty())
            continue;
          if (++missing == trees.size())
            return fault;
          partial += "; not on " + steppings_text(steppings) + " boards: " + fault;
        }

      // The console the bootstrapper reports on: U-Boot's driver, like the
      // bootstrapper, takes the UART as the firmware set it up, which
      // config.txt must tell it to (the family's config in the board
      // catalogue: the mini UART enabled, the Pi 3's core clock pinned).
      if (u_boot)
        for (Config_need const &need : model.family->config_needed)
          for (std::string const &setting : need.settings)
            {
              std::size_t const equals = setting.find('=');
              std::string const *value = set(setting.substr(0, equals));
              if (!value || *value != setting.substr(equals + 1))
                return need.without;
            }
    }

  if (!card.image_fault.empty())
    return card.image_fault;
  // A card with Secure Boot: U-Boot starts in user mode with the owner's
  // keys and starts only an image its db takes.
  if (u_boot && u_boot->secure && !keys)
    doubt("its U-Boot with Secure Boot has an empty key slot: it starts in setup mode and checks"
          " nothing");
  if (keys)
    {
      std::string fault = card.signature_fault(*keys);
      if (!fault.empty())
        return fault;
      partial += "; Secure Boot: locked with the owner's keys, the image signed for its db";
    }
  for (auto const &[what, why] : model.unproven)
    doubt(why);
  return "";
}

// The first entry of the MBR partition table (hostlib/mbr.h).
struct Mbr_partition
{
  std::uint8_t type;
  std::uint64_t first_sector, sectors;
};

constexpr std::size_t sector_size = Mbr::sector_size;

Mbr_partition first_partition(std::string const &card)
{
  Mapped_file file(card, "card image");
  Bytes_view disk = file.bytes();
  auto refuse
    = [&](std::string const &why) { throw Host_error{"'" + card + "' is no card image: " + why}; };
  if (disk.size() < sector_size || disk[Mbr::signature] != 0x55 || disk[Mbr::signature + 1] != 0xaa)
    refuse("no MBR partition table (its first sector does not end in 55 AA)");
  const std::uint8_t *entry = disk.data() + Mbr::first_entry;
  Mbr_partition p{entry[Mbr::type], Le::load(entry, Mbr::first_lba), Le::load(entry, Mbr::sectors)};
  if (p.type == Mbr::gpt_protective)
    refuse(
      "a GPT disk; the Raspberry Pi 3's boot ROM, and this reading, take MBR partition tables");
  if (p.type == 0 || p.sectors == 0)
    refuse("its partition table's first entry is empty");
  if ((p.first_sector + p.sectors) * sector_size > disk.size())
    refuse("its first partition runs past the end of the file");
  return p;
}

}

void copy_card_partition(std::string const &card, fs::path const &to, fs::path const &work)
{
  Mbr_partition p = first_partition(card);
  // mtools takes the partition's offset after "@@" in the image's name, so
  // the card is reached through a link of a name of ours; it checks no
  // geometry a card's FAT has no use for.
  fs::path link = work / "card.img";
  fs::create_symlink(fs::absolute(card), link);
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  try
    {
      run_program({find_program("mcopy"), "-s", "-n", "-m", "-i",
                   link.string() + "@@" + std::to_string(p.first_sector * sector_size), "::/",
                   to.string()},
                  (work / "mtools.log").string());
    }
  catch (Host_error const &e)
    {
      throw Host_error{"'" + card + "' is no card image: its first partition (type "
                       + std::to_string(p.type)
                       + ") holds no FAT file system that mtools reads: " + e.message};
    }
}

std::vector<Card_verdict> check_card_files(fs::path const &root, Board_catalogue const &catalogue,
                                           std::vector<Board_model_entry const *> const &models,
                                           std::string const &data_dir)
{
  Card card{Card_folder(root),
            model_filters(catalogue.models()),
            "",
            card_u_boot_builds(),
            data_dir,
            {},
            {}};
  card.image_fault = image_fault(card.folder);
  std::vector<Card_verdict> verdicts;
  for (Board_model_entry const *model : models)
    {
      std::string partial, unproven;
      std::string fault = first_fault(*model, card, partial, unproven);
      if (fault.empty())
        verdicts.push_back(
          {model, Card_verdict::State::boots, "boots to the image" + partial, unproven});
      else
        verdicts.push_back({model, Card_verdict::State::fails, fault, ""});
    }
  return verdicts;
}

std::string verdict_line(Card_verdict const &verdict)
{
  return verdict.model->name + ": " + verdict.text
         + (verdict.unproven.empty() ? "" : " (unproven: " + verdict.unproven + ")");
}
