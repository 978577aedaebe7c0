// The board catalogue, read from its JSON file and checked whole.
#include "hostlib/board_catalogue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include "hostlib/sdcard.h"

using nlohmann::json;

namespace {

// Where in the file a value is, for messages ("models[3].sizes[0].ram_mib").
struct Place
{
  // The file's name, for the message alone, and the dotted path of the value inside it.
  std::string path, at;

  // Every complaint about the contents ends here as a Host_error. Being noreturn, it lets the
  // readers below go on after a failed check as if the check held.
  [[noreturn]] void fail(std::string const &why) const
  {
    throw Host_error{"board catalogue '" + path + "': " + at + ": " + why};
  }
  // Both operators return a new Place and leave this one alone, so a reader can derive many
  // children from one parent. Indexing binds tighter than the slash, hence the parentheses in
  // (place / "settings")[i].
  Place operator/(std::string const &key) const { return {path, at + "." + key}; }
  Place operator[](std::size_t i) const { return {path, at + "[" + std::to_string(i) + "]"}; }
};

// Returns a reference into the parsed document, so the document must outlive its use. A value that
// is no object is reported at its own place, a missing member at the place it would have had.
json const &field(json const &object, std::string const &key, Place const &place)
{
  if (!object.is_object())
    place.fail("not an object");
  auto it = object.find(key);
  if (it == object.end())
    (place / key).fail("missing");
  return *it;
}

std::string text(json const &value, Place const &place)
{
  if (!value.is_string())
    place.fail("not a string");
  return value.get<std::string>();
}

std::string text_field(json const &object, std::string const &key, Place const &place)
{
  return text(field(object, key, place), place / key);
}

// An optional string; empty when absent.
std::string optional_text(json const &object, std::string const &key, Place const &place)
{
  // Only absence gives the empty string; a member that is there but is no string still fails.
  // Callers can't tell an absent member from one written as "".
  return object.contains(key) ? text_field(object, key, place) : "";
}

std::vector<std::string> texts(json const &value, Place const &place)
{
  if (!value.is_array())
    place.fail("not a list");
  std::vector<std::string> list;
  for (std::size_t i = 0; i < value.size(); ++i)
    list.push_back(text(value[i], place[i]));
  return list;
}

// Keys are taken as they are; a value that is no string is reported under its key.
std::map<std::string, std::string> text_map(json const &value, Place const &place)
{
  if (!value.is_object())
    place.fail("not an object");
  std::map<std::string, std::string> map;
  for (auto const &[key, v] : value.items())
    map[key] = text(v, place / key);
  return map;
}

// "0x..." : addresses and sizes are hexadecimal strings (jq's numbers are
// doubles; the shell's arithmetic reads these as they are).
std::uint64_t hex(json const &value, Place const &place)
{
  std::string s = text(value, place);
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would make a good number look bad.
  errno = 0;
  // Digits alone after the 0x: strtoull would also take blanks and a sign,
  // and turn "0x-1" into the largest number.
  bool const digits = s.size() > 2 && s.compare(0, 2, "0x") == 0
                      && std::all_of(s.begin() + 2, s.end(),
                                     [](unsigned char c) { return std::isxdigit(c); });
  // When the form is wrong, strtoull is not called and end stays null, so the one test below
  // catches a bad form, left-over characters and overflow alike. "0x1f" gives 31; "0x" alone is
  // refused, and so are 17 digits f, which set errno.
  unsigned long long v = digits ? std::strtoull(s.c_str() + 2, &end, 16) : 0;
  if (!end || *end || errno)
    place.fail("not a hexadecimal number: '" + s + "'");
  return v;
}

// [start, size]
Ram_range range(json const &value, Place const &place)
{
  if (!value.is_array() || value.size() != 2)
    place.fail("not a range [START, SIZE]");
  std::uint64_t start = hex(value[0], place[0]), size = hex(value[1], place[1]);
  // Unsigned addition wraps, so a sum below the start means the range passed the top of 64 bits.
  // The end returned is exclusive: start 0x1000 and size 0x200 give 0x1000 to 0x1200.
  if (!size || start + size < start)
    place.fail("an empty range, or one past 64 bits");
  return {start, start + size};
}

// Absent counts as false. Where absence should keep some other default, the callers test for the
// member themselves.
bool flag(json const &object, std::string const &key, Place const &place)
{
  if (!object.contains(key))
    return false;
  if (!object[key].is_boolean())
    (place / key).fail("not true or false");
  return object[key].get<bool>();
}

// A card's config.txt for the family; every setting it needs is one it is
// written with, so that zqimage's own cards have them.
void read_config(json const &c, Place const &place, Board_family &family)
{
  family.config_why = texts(field(c, "why", place), place / "why");
  // Read before "needed", whose entries are checked against this list.
  family.config_settings = texts(field(c, "settings", place), place / "settings");
  for (std::size_t i = 0; i < family.config_settings.size(); ++i)
    if (family.config_settings[i].find('=') == std::string::npos)
      ((place / "settings")[i]).fail("not a setting KEY=VALUE");
  // The needs are optional; without them the family's list stays empty.
  if (!c.contains("needed"))
    return;
  json const &needed = c["needed"];
  if (!needed.is_array())
    (place / "needed").fail("not a list");
  for (std::size_t i = 0; i < needed.size(); ++i)
    {
      Place const at = (place / "needed")[i];
      Config_need need{texts(field(needed[i], "settings", at), at / "settings"),
                       text_field(needed[i], "without", at)};
      // The comparison is of whole strings, so a need for "a=1" is not met by a card written with
      // "a=2".
      for (std::string const &s : need.settings)
        if (std::find(family.config_settings.begin(), family.config_settings.end(), s)
            == family.config_settings.end())
          (at / "settings").fail("'" + s + "' is not among the settings a card is written with");
      family.config_needed.push_back(need);
    }
}

// Reads one family by itself. Whether its firmware names are known can't be told yet;
// Board_catalogue::read checks that once the card firmwares have been read.
Board_family read_family(std::string const &name, json const &f, Place const &place)
{
  Board_family family;
  family.name = name;
  family.title = text_field(f, "title", place);
  family.soc = text_field(f, "soc", place);
  family.boot_files = texts(field(f, "boot_files", place), place / "boot_files");
  read_config(field(f, "config", place), place / "config", family);
  // Also decides how the sizes of the family's models are read: with it they need tree_memory
  // ranges and steppings, without it a mailbox range.
  family.board_tree = flag(f, "board_tree", place);
  if (f.contains("debian_trees"))
    family.debian_trees = text_map(f["debian_trees"], place / "debian_trees");
  json const &builds = field(f, "u_boot", place);
  // At least one build is required, since the default firmware has to name one of them.
  if (!builds.is_object() || builds.empty())
    (place / "u_boot").fail("not an object naming a build for each firmware");
  for (auto const &[firmware, b] : builds.items())
    {
      Place const at = place / "u_boot" / firmware;
      U_boot_build build;
      build.build = text_field(b, "build", at);
      build.mapped_top = hex(field(b, "mapped_top", at), at / "mapped_top");
      if (b.contains("dram_banks"))
        {
          json const &banks = b["dram_banks"];
          // The unsigned test refuses negative numbers and fractions; the upper limit keeps the
          // conversion to unsigned below from cutting the number short.
          if (!banks.is_number_unsigned() || banks.get<std::uint64_t>() == 0
              || banks.get<std::uint64_t>() > 0xffffffff)
            (at / "dram_banks").fail("not a number of banks");
          build.dram_banks = banks.get<unsigned>();
        }
      // Not read with flag(), which would turn an absent member into false; here absence keeps the
      // default of U_boot_build.
      if (b.contains("ethernet"))
        {
          if (!b["ethernet"].is_boolean())
            (at / "ethernet").fail("not true or false");
          build.ethernet = b["ethernet"].get<bool>();
        }
      family.u_boot[firmware] = build;
    }
  family.default_firmware = text_field(f, "default_firmware", place);
  if (!family.u_boot.count(family.default_firmware))
    (place / "default_firmware").fail("not one of its U-Boot's firmwares");
  return family;
}

// Reads one RAM size of a model: its bytes, the revision codes sold with it, and its memory,
// either as a list of ranges (from_tree) or as the single mailbox range.
Board_size read_size(json const &s, bool from_tree, Place const &place)
{
  Board_size size;
  json const &mib = field(s, "ram_mib", place);
  // The limit is the largest count of MiB whose shift by 20 still fits 64 bits. 2048 MiB becomes
  // 0x80000000 bytes.
  if (!mib.is_number_unsigned() || mib.get<std::uint64_t>() == 0
      || mib.get<std::uint64_t>() > (~std::uint64_t{0} >> 20))
    (place / "ram_mib").fail("not a size in MiB");
  size.bytes = mib.get<std::uint64_t>() << 20;
  json const &revisions = field(s, "revisions", place);
  if (!revisions.is_array() || revisions.empty())
    (place / "revisions").fail("not a list of revisions");
  for (std::size_t i = 0; i < revisions.size(); ++i)
    {
      Place const at = (place / "revisions")[i];
      std::uint64_t code = hex(field(revisions[i], "code", at), at / "code");
      // Checked before the cast, which would otherwise drop the upper bits and could turn the code
      // into that of another board.
      if (code > 0xffffffff)
        (at / "code").fail("larger than 32 bits");
      size.revisions.push_back(
        {static_cast<std::uint32_t>(code), optional_text(revisions[i], "stepping", at)});
    }
  if (from_tree)
    {
      json const &ranges = field(s, "tree_memory", place);
      if (!ranges.is_array() || ranges.empty())
        (place / "tree_memory").fail("not a list of ranges");
      for (std::size_t i = 0; i < ranges.size(); ++i)
        {
          size.tree_memory.push_back(range(ranges[i], (place / "tree_memory")[i]));
          // Keeps the ranges ascending and apart. Ends are exclusive, so a range may start exactly
          // where the one before it ends; the first has nothing to be compared with.
          if (i && size.tree_memory[i].start < size.tree_memory[i - 1].end)
            ((place / "tree_memory")[i]).fail("below or over the range before it");
        }
    }
  else
    size.mailbox = range(field(s, "mailbox", place), place / "mailbox");
  return size;
}

// A model an emulated machine names, of those read before it.
Board_model_entry const *named_model(json const &m, std::string const &key,
                                     Board_catalogue const &catalogue, Place const &place)
{
  // Null stands for a member that is absent; a name that matches no model is an error instead.
  if (!m.contains(key))
    return nullptr;
  std::string const name = text_field(m, key, place);
  // The pointer returned leads into the catalogue's own list, so machines may be read only once
  // the list of models is complete; adding a model later could move the entries.
  for (Board_model_entry const &model : catalogue.models())
    if (model.name == name)
      return &model;
  (place / key).fail("no model '" + name + "'");
}

// Reads one emulated machine and ties it to a model read earlier. That its firmwares have builds
// for that model's family is checked at the end of Board_catalogue::read.
Emulated_machine read_machine(std::string const &name, json const &m,
                              Board_catalogue const &catalogue, Place const &place)
{
  Emulated_machine machine;
  machine.name = name;
  machine.title = text_field(m, "title", place);
  machine.model = named_model(m, "model", catalogue, place);
  machine.card_model = named_model(m, "card_model", catalogue, place);
  // The two negations are equal when both pointers are null or both are set, so exactly one of the
  // two members must be given.
  if (!machine.model == !machine.card_model)
    place.fail("names either the model it is or the model whose card it boots");
  machine.run_board = text_field(m, "run_board", place);
  machine.usb = flag(m, "usb", place);
  json const &firmwares = field(m, "firmwares", place);
  if (!firmwares.is_object() || firmwares.empty())
    (place / "firmwares").fail("not an object naming the firmwares it starts");
  for (auto const &[firmware, f] : firmwares.items())
    {
      Place const at = place / "firmwares" / firmware;
      Emulated_firmware row;
      row.title = text_field(f, "title", at);
      row.u_boot = optional_text(f, "u_boot", at);
      row.tree = optional_text(f, "tree", at);
      if (f.contains("edk2"))
        row.edk2 = text_map(f["edk2"], at / "edk2");
      // The same test for the firmware's files: both empty or both filled is refused. A row with a
      // U-Boot build and no edk2 map passes.
      if (row.u_boot.empty() == row.edk2.empty())
        at.fail("names either a U-Boot build or EDK2's files");
      row.network_boot = flag(f, "network_boot", at);
      machine.firmwares[firmware] = row;
    }
  machine.default_firmware = text_field(m, "default_firmware", place);
  if (!machine.firmwares.count(machine.default_firmware))
    (place / "default_firmware").fail("not one of its firmwares");
  return machine;
}

// Except for the two flags, all members are required here. The caller checks that the name is not
// taken.
Card_firmware read_card_firmware(json const &f, Place const &place)
{
  Card_firmware firmware;
  firmware.name = text_field(f, "name", place);
  firmware.help = texts(field(f, "help", place), place / "help");
  firmware.builds = text_field(f, "builds", place);
  firmware.secure_builds = text_field(f, "secure_builds", place);
  firmware.trees = text_field(f, "trees", place);
  firmware.boot_script = flag(f, "boot_script", place);
  firmware.tree_from_firmware = flag(f, "tree_from_firmware", place);
  return firmware;
}

// Serves two checks in Board_catalogue::read: that no firmware is listed twice, and that the
// families' builds go by listed names.
bool is_card_firmware(std::vector<Card_firmware> const &firmwares, std::string const &name)
{
  return std::any_of(firmwares.begin(), firmwares.end(),
                     [&](Card_firmware const &f) { return f.name == name; });
}

}

// A stepping without an entry of its own, the empty one included, falls back to the model's
// general tree. The reference leads into this entry and lives as long as it does.
std::string const &Board_model_entry::tree_for(std::string const &stepping) const
{
  auto it = stepping_trees.find(stepping);
  return it == stepping_trees.end() ? tree : it->second;
}

// Takes an exact size in bytes, not the nearest one; null when the model is not sold with it.
Board_size const *Board_model_entry::size(std::uint64_t bytes) const
{
  for (Board_size const &s : sizes)
    if (s.bytes == bytes)
      return &s;
  return nullptr;
}

// Searches the sizes in order and takes the first match. Both outputs are set together and point
// into this entry; when it returns false they are left untouched, so the caller must look at the
// result first.
bool Board_model_entry::revision(std::uint32_t code, Board_size const **size,
                                 Board_revision const **rev) const
{
  for (Board_size const &s : sizes)
    for (Board_revision const &r : s.revisions)
      if (r.code == code)
        {
          *size = &s;
          *rev = &r;
          return true;
        }
  return false;
}

// For messages, such as "1G, 2G, 4G"; the order is smallest first because reading the catalogue
// insists on it.
std::string Board_model_entry::sizes_sold() const
{
  std::string list;
  for (Board_size const &s : sizes)
    list += (list.empty() ? "" : ", ") + size_text(s.bytes);
  return list;
}

// Null when the model's family has no build for this firmware; the final check of the machines
// relies on that.
U_boot_build const *Board_model_entry::u_boot(std::string const &firmware) const
{
  auto it = family->u_boot.find(firmware);
  return it == family->u_boot.end() ? nullptr : &it->second;
}

// Reads the sections in the order in which they depend on each other: families, models that point
// to a family, machines that point to a model, then the card firmwares, and last the checks across
// sections. The first error throws, so a catalogue is returned whole or not at all.
Board_catalogue Board_catalogue::read(std::string const &path)
{
  std::ifstream in(path);
  if (!in)
    throw Host_error{"cannot read the board catalogue '" + path + "'"};
  // The last argument turns the parser's exceptions off. Broken JSON then comes back as a
  // discarded value, and callers see a Host_error naming the file, like any other failure.
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded())
    throw Host_error{"board catalogue '" + path + "': not JSON"};

  Board_catalogue catalogue;
  Place const top{path, "catalogue"};
  json const &families = field(doc, "families", top);
  if (!families.is_object())
    (top / "families").fail("not an object");
  for (auto const &[name, f] : families.items())
    catalogue._families[name] = read_family(name, f, top / "families" / name);

  json const &models = field(doc, "models", top);
  if (!models.is_array() || models.empty())
    (top / "models").fail("not a list of models");
  for (std::size_t i = 0; i < models.size(); ++i)
    {
      json const &m = models[i];
      Place const place = (top / "models")[i];
      Board_model_entry model;
      model.name = text_field(m, "name", place);
      // Names must be unique because lookups by name stop at the first match, and a second entry
      // could not be reached.
      for (Board_model_entry const &other : catalogue._models)
        if (other.name == model.name)
          (place / "name").fail("a second model '" + model.name + "'");
      model.title = text_field(m, "title", place);
      std::string const family = text_field(m, "family", place);
      auto f = catalogue._families.find(family);
      if (f == catalogue._families.end())
        (place / "family").fail("no family '" + family + "'");
      // Points at the value inside the catalogue's map of families, which is complete by now and
      // gets no more entries.
      model.family = &f->second;
      // A model may name its own soc; otherwise it takes the family's.
      model.soc = m.contains("soc") ? text_field(m, "soc", place) : model.family->soc;
      model.tree = text_field(m, "tree", place);
      if (m.contains("stepping_trees"))
        model.stepping_trees = text_map(m["stepping_trees"], place / "stepping_trees");
      model.config_filters = texts(field(m, "config_filters", place), place / "config_filters");
      // A card for several families gives each model its lines under its
      // first filter.
      if (model.config_filters.empty())
        (place / "config_filters").fail("no filter of config.txt that selects the model");
      json const &console = field(m, "console", place);
      model.console = {text_field(console, "uart", place / "console"),
                       hex(field(console, "base", place / "console"), place / "console" / "base"),
                       text_field(console, "pins", place / "console")};
      json const &served = field(m, "served", place);
      if (!served.is_boolean())
        (place / "served").fail("not true or false");
      model.served = served.get<bool>();
      model.not_served = optional_text(m, "not_served", place);
      // Fails when a served model gives a reason or an unserved one gives none.
      if (model.served == !model.not_served.empty())
        (place / "not_served").fail("says why a model is not served, for exactly those");
      model.needs_own_tree = optional_text(m, "needs_own_tree", place);
      model.emmc = optional_text(m, "emmc", place);
      // Absence keeps the default of Board_model_entry, which flag() would replace with false.
      if (m.contains("emulated"))
        {
          if (!m["emulated"].is_boolean())
            (place / "emulated").fail("not true or false");
          model.emulated = m["emulated"].get<bool>();
        }
      if (m.contains("unproven"))
        model.unproven = text_map(m["unproven"], place / "unproven");

      // The Pi 5 class learns its RAM from the tree, which U-Boot hands on
      // with no more ranges than it has banks.
      bool const from_tree = model.family->board_tree;
      json const &sizes = field(m, "sizes", place);
      if (!sizes.is_array() || sizes.empty())
        (place / "sizes").fail("not a list of the sizes sold");
      for (std::size_t s = 0; s < sizes.size(); ++s)
        {
          Place const at = (place / "sizes")[s];
          model.sizes.push_back(read_size(sizes[s], from_tree, at));
          // Strictly rising, so the same size twice is refused too, and Board_model_entry::size
          // has at most one match.
          if (s && model.sizes[s].bytes <= model.sizes[s - 1].bytes)
            (at / "ram_mib").fail("the sizes are not smallest first");
          // An absent stepping is looked up as the empty string, so for these families leaving it
          // out fails unless debian_trees has an empty key.
          for (Board_revision const &r : model.sizes[s].revisions)
            if (from_tree && !model.family->debian_trees.count(r.stepping))
              (at / "revisions")
                .fail("a revision of the Raspberry Pi 5 class without a stepping of the family's "
                      "debian_trees");
        }
      catalogue._models.push_back(std::move(model));
    }

  json const &machines = field(doc, "machines", top);
  if (!machines.is_object() || machines.empty())
    (top / "machines").fail("not an object naming the emulated machines");
  // Has to follow the loop over the models: each machine keeps a pointer to one of them.
  for (auto const &[name, m] : machines.items())
    catalogue._machines[name] = read_machine(name, m, catalogue, top / "machines" / name);

  // The firmwares a card carries: every family's U-Boot builds are some of
  // theirs, and so every firmware an emulated Pi starts.
  json const &card_firmwares = field(doc, "card_firmwares", top);
  if (!card_firmwares.is_array() || card_firmwares.empty())
    (top / "card_firmwares").fail("not a list of the firmwares a card carries");
  for (std::size_t i = 0; i < card_firmwares.size(); ++i)
    {
      Place const place = (top / "card_firmwares")[i];
      Card_firmware firmware = read_card_firmware(card_firmwares[i], place);
      if (is_card_firmware(catalogue._card_firmwares, firmware.name))
        (place / "name").fail("a second firmware '" + firmware.name + "'");
      catalogue._card_firmwares.push_back(std::move(firmware));
    }
  // Checks that had to wait until the list of card firmwares was complete. The place is rebuilt
  // from the names, since the JSON values are no longer at hand.
  for (auto const &[name, family] : catalogue._families)
    for (auto const &[firmware, build] : family.u_boot)
      if (!is_card_firmware(catalogue._card_firmwares, firmware))
        (top / "families" / name / "u_boot" / firmware).fail("not one of the card_firmwares");
  // Applies to machines that are a model themselves; one that merely boots a model's card
  // (card_model) is passed over. A build found here is also a card firmware, by the loop before.
  for (auto const &[name, machine] : catalogue._machines)
    for (auto const &[firmware, row] : machine.firmwares)
      if (machine.model && !machine.model->u_boot(firmware))
        (top / "machines" / name / "firmwares" / firmware)
          .fail("not a card firmware with a U-Boot build for its model's family");
  // Models point into the families and machines into the models. Moving the containers hands over
  // their elements and keeps those pointers good; a plain copy, member by member, would still
  // point into the source.
  return catalogue;
}

namespace {

// A static inside a function is made at its first use, so the directory can be set and read
// without regard to the order in which globals are initialised.
std::string &data_dir_in_use()
{
  static std::string dir;
  return dir;
}

}

// Affects later calls of installed(); references it has already returned stay with the catalogue
// they were given.
void Board_catalogue::use_data_dir(std::string const &dir) { data_dir_in_use() = dir; }

Board_catalogue const &Board_catalogue::installed()
{
  // Each file read once; the help a command builds may have read the
  // default one before its --data-dir was known. Map nodes stay put.
  static std::map<std::string, Board_catalogue> catalogues;
  std::error_code ec;
  std::string path = data_dir_in_use() + "/boards.json";
  // An unset directory is tested first, as the path built from it would be "/boards.json" at the
  // root. With the error code, a path that can't be examined counts as no file and leads to the
  // default instead of an exception.
  if (data_dir_in_use().empty() || !std::filesystem::is_regular_file(path, ec))
    path = default_data_dir() + "/boards.json";
  auto it = catalogues.find(path);
  // When read throws, nothing is entered, so the next call tries the file again.
  if (it == catalogues.end())
    it = catalogues.emplace(path, read(path)).first;
  return it->second;
}

// For names a user may have typed: the error lists the names that would have worked.
Board_model_entry const &Board_catalogue::model(std::string const &name) const
{
  for (Board_model_entry const &m : _models)
    if (m.name == name)
      return m;
  throw Host_error{"unknown model '" + name + "' (" + model_names() + ")"};
}

// Unlike a lookup through Board_model_entry::family, this can miss, and then throws.
Board_family const &Board_catalogue::family(std::string const &name) const
{
  auto it = _families.find(name);
  if (it == _families.end())
    throw Host_error{"no family '" + name + "' in the board catalogue"};
  return it->second;
}

// First in the order of the file, so the order of the models there decides which one stands for
// its family.
Board_model_entry const &Board_catalogue::first_of(std::string const &family) const
{
  for (Board_model_entry const &m : _models)
    if (m.family->name == family)
      return m;
  throw Host_error{"no model of the family '" + family + "' in the board catalogue"};
}

Card_firmware const &Board_catalogue::card_firmware(std::string const &name) const
{
  // Collected during the search, so that by the time nothing has matched it names all the
  // firmwares for the message.
  std::string known;
  for (Card_firmware const &f : _card_firmwares)
    {
      if (f.name == name)
        return f;
      known += (known.empty() ? "" : ", ") + f.name;
    }
  throw Host_error{"unknown firmware '" + name + "' (" + known + ")"};
}

std::string Board_catalogue::model_names() const
{
  std::string names;
  for (Board_model_entry const &m : _models)
    names += (names.empty() ? "" : ", ") + m.name;
  return names;
}

// Whole GiB are written with G, all else in MiB: 4294967296 gives "4G", 1536 MiB gives "1536M".
// Bytes beyond a whole MiB are dropped, which can't happen to the catalogue's sizes, as they are
// read in MiB.
std::string size_text(std::uint64_t bytes)
{
  constexpr std::uint64_t mib = 1 << 20, gib = 1 << 30;
  if (bytes % gib == 0)
    return std::to_string(bytes / gib) + "G";
  return std::to_string(bytes / mib) + "M";
}
