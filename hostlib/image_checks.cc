// Checks of a packed image against what the boot will do with it.
#include "hostlib/image_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include "modules/boot_modules.h"
#include "formats/elf.h"
#include "kernel/kernel_records.h"
#include "zq-bootstrap/kernel_info.h"
#include "formats/module_image.h"
#include "hostlib/host_io.h"
#include "options/options.h"
#include "memory/phys.h"
#include "memory/region.h"
#include "hostlib/hex.h"

namespace {

using Findings = std::vector<std::string>;

// The boards of this system have one node, node 0; the kernel is looked up
// for node 0 on every board.
constexpr unsigned boot_node = 0;

std::string module_label(Packed_module const &m)
{
  return "module " + std::to_string(m.index) + " '" + brief(m.name) + "'";
}

// The module's attribute block as the boot reads it (the bytes after "ATTR").
std::vector<unsigned char> attribute_block(Packed_module const &m)
{
  std::vector<unsigned char> block;
  for (auto const &[key, value] : m.attributes)
    {
      std::size_t at = block.size();
      block.resize(at + Attr::encode(nullptr, key.data(), key.size(), value.data(), value.size()));
      Attr::encode(block.data() + at, key.data(), key.size(), value.data(), value.size());
    }
  block.push_back(0);
  return block;
}

// The nodes rule of the boot for node 0; an item the rule refuses is a
// finding in the words the boot's line gives it ("Invalid 'nodes' range: ...").
bool belongs_to_boot_node(Packed_module const &m, Findings *findings)
{
  std::vector<unsigned char> block = attribute_block(m);
  bool belongs;
  Nodes_item refused;
  Boot_status const status
    = nodes_rule(block.data(), block.data() + block.size(), boot_node, &belongs, &refused);
  if (status && findings)
    {
      // The line prints the item as a C string: up to a NUL inside it.
      const char *item = reinterpret_cast<const char *>(refused.text);
      std::string said = describe(status) + ": " + std::string(item, strnlen(item, refused.length));
      while (said.back() == '\n' || said.back() == '\r')
        said.pop_back();
      findings->push_back(module_label(m) + ": the nodes rule refuses its \"nodes\" value ("
                          + console_text(said) + "), so it belongs to no node the boot asks for");
    }
  return belongs;
}

bool is_boot_module(unsigned kind)
{
  return kind == Mod_info::Kernel || kind == Mod_info::Root_pager || kind == Mod_info::Root_task;
}

// The module's file as the boot reads it; false when the reader refuses it.
bool read_elf(Packed_module const &m, Elf_file *elf, Boot_status *status = nullptr)
{
  Boot_status const read = elf->read(m.contents.data(), m.contents.size());
  if (status)
    *status = read;
  return !read;
}

// The kernel as its loadable segments lay it out in memory, read from the
// file: what the boot finds there once it has loaded the kernel.
class Loaded_kernel : public Kernel_memory
{
public:
  explicit Loaded_kernel(Packed_module const &m) : _file(m.contents)
  {
    if (read_elf(m, &_elf))
      _elf.for_each_segment([this](Segment_info const &seg) {
        if (seg.occupies_memory())
          _segments.push_back(seg);
        return 0;
      });
    // The boot's regions of the kernel: its segments in address order, those
    // that touch or overlap as one.
    for (Segment_info const &s : _segments)
      _stretches.push_back({s.phys, s.phys + s.mem_size - 1});
    _stretches = joined_stretches(std::move(_stretches));
  }

  Elf_file const &elf() const { return _elf; }

  // The byte at a physical address; none outside every loadable segment.
  std::optional<unsigned char> byte(std::uint64_t phys) const
  {
    Segment_info const *s = segment_at(phys);
    if (!s)
      return std::nullopt;
    return phys - s->phys < s->file_size ? _file[s->file_offset + (phys - s->phys)] : 0;
  }

  std::optional<std::uint32_t> word(std::uint64_t phys) const
  {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i)
      {
        std::optional<unsigned char> b = byte(phys + i);
        if (!b)
          return std::nullopt;
        v |= std::uint32_t(*b) << (8 * i);
      }
    return v;
  }

  // Whether the segments together hold all size bytes from first, as the
  // boot asks of a page or record before it reads one.
  bool holds(std::uint64_t first, std::uint64_t size, const char * = nullptr) const override
  {
    if (first > ~0ull - (size - 1))
      return false;
    std::uint64_t const last = first + size - 1;
    for (std::uint64_t from = first;;)
      {
        Segment_info const *holder = segment_at(from);
        if (!holder)
          return false;
        if (holder->mem_size - 1 >= last - holder->phys)
          return true;
        from = holder->phys + holder->mem_size;
      }
  }

  void read(std::uint64_t address, void *out, std::size_t size) const override
  {
    auto *bytes = static_cast<unsigned char *>(out);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = byte(address + i).value_or(0);
  }

  bool stretch(unsigned i, std::uint64_t *first, std::uint64_t *last) const override
  {
    if (i >= _stretches.size())
      return false;
    *first = _stretches[i].first;
    *last = _stretches[i].second;
    return true;
  }

private:
  Segment_info const *segment_at(std::uint64_t phys) const
  {
    for (Segment_info const &s : _segments)
      if (phys >= s.phys && phys - s.phys < s.mem_size)
        return &s;
    return nullptr;
  }

  Bytes_view _file;
  Elf_file _elf;
  std::vector<Segment_info> _segments;
  std::vector<Address_stretch> _stretches;
};

// The text the boot stops with for a status of its rules.
std::string stop(Boot_status const &status) { return "\"" + describe(status) + "\""; }

// Node 0's kernel info page, where the boot looks for it (find_info_page).
std::optional<std::uint64_t> find_info_page(Packed_module const &kernel,
                                            Loaded_kernel const &loaded, Findings *findings)
{
  Record_place page;
  Boot_status const status = find_info_page(loaded.elf(), 0, boot_node, loaded, &page);
  switch (status.code)
    {
    case Boot_status::Ok: return page.address;
    case Boot_status::Kip_no_magic_page:
      findings->push_back(module_label(kernel)
                          + ": no kernel info page (no program header type "
                            "16, no page inside the kernel starting with the magic "
                          + hex(ZQ_KIP_MAGIC) + "); the boot stops with " + stop(status));
      break;
    default:
      findings->push_back(module_label(kernel) + ": its kernel info page segment (program "
                          + "header type 16) "
                          + (status.code == Boot_status::Kip_segment_leaves_kernel
                               ? "points outside the kernel's memory at " + hex(status.address)
                                   + " before a page for node 0"
                               : std::string("holds no page for node 0"))
                          + "; the boot stops with " + stop(status));
    }
  return std::nullopt;
}

// What the boot asks of the page before it writes into it.
void check_info_page(Packed_module const &kernel, Loaded_kernel const &loaded, std::uint64_t page,
                     Findings *findings)
{
  using Kip = zq_kernel_info_t;
  Boot_status const status = check_info_page(loaded, page);
  // The page is the kernel's, so its words are there.
  if (status.code == Boot_status::Kip_version)
    findings->push_back(module_label(kernel) + ": its kernel info page at " + hex(page)
                        + " has version " + hex(*loaded.word(page + offsetof(Kip, version)))
                        + ", not " + hex(ZQ_KIP_VERSION) + "; the boot stops with " + stop(status));
  else if (status.code == Boot_status::Kip_descriptors_in_fixed_part)
    findings->push_back(module_label(kernel) + ": its kernel info page at " + hex(page)
                        + " has the descriptor offset "
                        + hex(*loaded.word(page + offsetof(Kip, descriptor_offset)))
                        + " (at 0xAC), inside the page's fixed part: set it to 0x2F8 (760) or "
                          "more; the boot stops with the assertion "
                        + stop(status));
}

// Node 0's kernel options record, where the boot looks for it and as the
// boot asks it to be (find_options_record, check_options_record).
void check_options_record(Packed_module const &kernel, Loaded_kernel const &loaded,
                          std::uint64_t page, Findings *findings)
{
  using Record = zq_kernel_options_t;
  Record_place record;
  Boot_status status = find_options_record(loaded.elf(), 0, boot_node, page, loaded, &record);
  if (status)
    {
      findings->push_back(module_label(kernel) + ": its kernel options segment (program "
                          + "header type 17) "
                          + (status.code == Boot_status::Kopt_segment_leaves_kernel
                               ? "points outside the kernel's memory at " + hex(status.address)
                                   + " before a record for node 0"
                               : std::string("holds no record for node 0"))
                          + "; the boot stops with " + stop(status));
      return;
    }
  status = check_options_record(loaded, record.address);
  if (status.code == Boot_status::Kopt_missing)
    {
      bool const inside = loaded.holds(record.address, sizeof(Record));
      std::uint32_t const magic
        = inside ? *loaded.word(record.address + offsetof(Record, magic)) : 0;
      findings->push_back(module_label(kernel) + ": no kernel options record at "
                          + hex(record.address)
                          + (inside ? ": its magic is " + hex(magic) + ", not " + hex(ZQ_KOPT_MAGIC)
                                    : " (outside the kernel's memory)")
                          + "; the boot stops with " + stop(status));
    }
  else if (status.code == Boot_status::Kopt_version)
    findings->push_back(module_label(kernel) + ": its kernel options record has version "
                        + std::to_string(*loaded.word(record.address + offsetof(Record, version)))
                        + ", not " + std::to_string(ZQ_KOPT_VERSION) + "; the boot stops with "
                        + stop(status));
}

// The ELF walk the boot's scan makes; true when the file passes it.
bool check_elf(Packed_module const &m, Findings *findings)
{
  Elf_file elf;
  Boot_status error;
  if (read_elf(m, &elf, &error))
    return true;
  findings->push_back(module_label(m) + " (" + kind_name(m.kind)
                      + "): the boot refuses the "
                        "file ("
                      + describe(error) + ")");
  return false;
}

void check_kernel(Packed_module const &kernel, Findings *findings)
{
  Loaded_kernel loaded(kernel);
  std::optional<std::uint64_t> page = find_info_page(kernel, loaded, findings);
  if (!page)
    return;
  check_info_page(kernel, loaded, *page, findings);
  check_options_record(kernel, loaded, *page, findings);
}

void check_modules(Packed_image const &image, Findings *findings)
{
  Packed_module const *kernel = nullptr;
  Packed_module const *first_boot_module = nullptr;
  for (Packed_module const &m : image.modules)
    {
      bool belongs = belongs_to_boot_node(m, findings);
      if (!is_boot_module(m.kind))
        continue;
      if (!first_boot_module)
        first_boot_module = &m;
      if (m.kind == Mod_info::Kernel && belongs && !kernel)
        kernel = &m;
      if (check_elf(m, findings) && &m == kernel)
        check_kernel(m, findings);
    }

  bool any_kernel = false;
  for (Packed_module const &m : image.modules)
    any_kernel |= m.kind == Mod_info::Kernel;
  if (!kernel)
    findings->push_back(any_kernel ? "no kernel module belongs to node 0 (see its \"nodes\" "
                                     "attribute); the boot cannot start a kernel"
                                   : "no kernel module; the boot cannot start a kernel");
  else if (first_boot_module != kernel)
    findings->push_back(
      module_label(*first_boot_module) + " (" + kind_name(first_boot_module->kind)
      + ") comes before the kernel: the boot gives its command line to the kernel");
}

// Whether the boot on one of the boards adds a module record of its own:
// a family whose board takes the tree its firmware hands over (the board
// catalogue's board_tree: the Raspberry Pi 5 class) hands it over as one,
// and every board does with -passfdt.
bool board_adds_a_record(Boot_options const &options, std::vector<std::string> const &boards,
                         Board_catalogue const *catalogue)
{
  return boards.empty() || options.passfdt
         || std::any_of(boards.begin(), boards.end(), [&](std::string const &board) {
              return (catalogue ? *catalogue : Board_catalogue::installed()).family(board).board_tree;
            });
}

// The fixed capacities of the boot that the image meets, in the order the
// boot meets them; each stops it.
void check_limits(Packed_image const &image, Boot_options const &options,
                  std::vector<std::string> const &boards, Board_catalogue const *catalogue,
                  Findings *findings)
{
  std::size_t const modules = image.modules.size();
  std::string const count = std::to_string(modules) + " modules";
  // Before any module moves the regions list holds the bootstrapper, the
  // module information header, the Pi 3/4's spin page and one region per
  // module, which never merge (each carries its index).
  std::size_t const regions_needed = modules + 3;
  if (regions_needed > regions_list_capacity)
    findings->push_back(count + " take " + std::to_string(regions_needed) + " of the "
                        + std::to_string(regions_list_capacity)
                        + " entries of the regions list before they are placed: the boot stops "
                          "with "
                        + stop(Boot_status::Region_overflow));
  if (Boot_status const full = Module_sorter::room(modules))
    findings->push_back(count + ", the module placement sorts at most "
                        + std::to_string(Module_sorter::capacity) + ": the boot stops with "
                        + stop(full));
  std::string const list = std::to_string(module_list_capacity) + " records";
  if (Boot_status const full = module_list_room(modules))
    findings->push_back(count + ", the module list holds " + list
                        + ": the boot stops with the assertion " + stop(full));
  else if (Boot_status const one_more = module_list_room(modules + 1);
           one_more && board_adds_a_record(options, boards, catalogue))
    findings->push_back(count + " fill the module list's " + list
                        + ": on the Raspberry Pi 5, and with -passfdt on the Pi 3/4, the board's "
                          "device tree makes one more and the boot stops with the assertion "
                        + stop(one_more)
                        + " (pack --board rpi3 --board rpi4: an image for the Pi 3/4 alone)");
}

// The RAM banks of the command line, as the boot reads them: more than the
// RAM list holds, after the ones near enough to merge have merged, stop the
// boot. (A bank that wraps the address space stops it otherwise.)
void check_ram_banks(Boot_options const &options, Findings *findings)
{
  std::vector<std::pair<std::uint64_t, std::uint64_t>> banks; // [first, last]
  Ram_bank bank;
  for (const char *from = options.cmdline; next_ram_bank(&from, &bank);)
    if (bank.start + bank.size - 1 >= bank.start)
      banks.push_back({bank.start, bank.start + bank.size - 1});
  std::sort(banks.begin(), banks.end());
  std::size_t merged = 0;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < banks.size(); ++i)
    {
      if (i == 0 || !near_enough_to_merge(last, banks[i].first))
        ++merged;
      last = i == 0 ? banks[i].second : std::max(last, banks[i].second);
    }
  if (merged > ram_list_capacity)
    findings->push_back("bootstrapper command line: " + std::to_string(merged)
                        + " separate -mem= banks, the RAM list holds "
                        + std::to_string(ram_list_capacity) + ": the boot stops with "
                        + stop(Boot_status::Region_overflow));
}

// The bootstrapper's options as a list for a finding: "-noserial, -wait, ...".
std::string option_list()
{
  std::string list;
  for (const char *option : Boot_option::all)
    list += (list.empty() ? "" : ", ") + std::string(option);
  return list;
}

bool starts_with(std::string const &word, const char *prefix)
{
  return word.compare(0, std::strlen(prefix), prefix) == 0;
}

// True when the whole of text reads as one number in C notation.
bool whole_c_number(std::string const &text, std::uint64_t *value)
{
  const char *end;
  *value = read_c_number(text.c_str(), &end);
  return !text.empty() && !is_white_space(text[0]) && *end == 0;
}

// One option word of the command line (and the word after it, the value of
// "-modaddr ADDR"); returns how many words it took.
std::size_t check_option(std::vector<std::string> const &words, std::size_t i, Findings *findings)
{
  std::string const &word = words[i];
  auto say = [&](std::string const &what) {
    findings->push_back("bootstrapper command line: '" + printable(word) + "' " + what);
  };
  const char *name = nullptr;
  for (const char *option : Boot_option::all)
    if (starts_with(word, option))
      name = option;
  if (!name)
    {
      say("is no option of the bootstrapper (" + option_list()
          + "); kernel options go in the kernel module's command line");
      // A plain word after it is its value, not a finding of its own.
      return i + 1 < words.size() && words[i + 1][0] != '-' ? 2 : 1;
    }

  std::string const option = name;
  std::string const value = word.substr(option.size());
  std::uint64_t number = 0;
  if (option == Boot_option::noserial || option == Boot_option::wait
      || option == Boot_option::reservefw || option == Boot_option::passfdt)
    {
      if (!value.empty())
        say("counts as \"" + option + "\"");
    }
  else if (option == Boot_option::maxmem)
    {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        say("is not -maxmem=N with N decimal MiB; the boot reads only the leading digits");
    }
  else if (option == Boot_option::mem)
    {
      Ram_bank bank;
      const char *end = nullptr;
      if (!read_ram_bank(value.c_str(), &bank, &end))
        say("is not -mem=SIZE@START; the boot ignores it");
      else if (*end) // the boot takes the bank and reads no further
        say("is not -mem=SIZE@START; the boot reads " + hex(bank.size) + "@" + hex(bank.start));
    }
  else if (option == Boot_option::modaddr)
    {
      bool separate = value.empty() && i + 1 < words.size();
      std::string address = separate ? words[i + 1] : value.empty() ? "" : value.substr(1);
      if (!separate && !value.empty() && value[0] != '=')
        say("is not -modaddr ADDR or -modaddr=ADDR");
      else if (!whole_c_number(address, &number))
        say("has no address in C notation; the boot reads " + hex(number));
      else if (Boot_status const bogus
               = read_boot_options((option + " " + address).c_str()).mod_addr_status)
        say("stops the boot (" + stop(bogus) + ")");
      return separate ? 2 : 1;
    }
  else if (!whole_c_number(value, &number)) // -presetmem=
    say("is not -presetmem=B with B in C notation; the boot reads " + hex(number & 0xff));
  return 1;
}

}

std::vector<std::string> check_bootstrap_cmdline(std::string const &cmdline)
{
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < cmdline.size())
    {
      std::size_t end = at;
      while (end < cmdline.size() && !is_white_space(cmdline[end]))
        ++end;
      if (end > at)
        words.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }

  Findings findings;
  for (std::size_t i = 0; i < words.size();)
    if (words[i][0] == '-')
      i += check_option(words, i, &findings);
    else
      {
        findings.push_back("bootstrapper command line: '" + printable(words[i])
                           + "' is no option; the boot ignores it");
        ++i;
      }
  return findings;
}

// The boot stops on an unprocessed image only where an address of the
// record relocates to 0; the tools do not know the load address, so an
// address at the image's own start, as an image no builder filled in
// has it, is a warning.
void check_info_record(Packed_image const &image, Findings *findings)
{
  auto at_start = [&](const char *field) {
    findings->push_back(std::string("the image info record gives the image's own start as the ")
                        + field
                        + ", as an image no builder processed has it: loaded at address 0 the "
                          "boot stops with "
                        + stop(Boot_status::Image_unprocessed)
                        + "; pack the bare bootstrapper again with 'zqimage pack'");
  };
  if (image.end_of_bootstrapper == 0)
    at_start("end of the bootstrapper");
  if (image.attr_offset == 0)
    at_start("image attribute block");
}

std::vector<Address_stretch> joined_stretches(std::vector<Address_stretch> stretches)
{
  std::sort(stretches.begin(), stretches.end());
  std::vector<Address_stretch> joined;
  for (Address_stretch const &s : stretches)
    if (!joined.empty() && joined.back().second != ~0ull && s.first <= joined.back().second + 1)
      joined.back().second = std::max(joined.back().second, s.second);
    else
      joined.push_back(s);
  return joined;
}

std::vector<std::string> check_image(Packed_image const &image,
                                     std::vector<std::string> const &boards,
                                     Board_catalogue const *catalogue)
{
  Findings findings;
  check_info_record(image, &findings);
  check_modules(image, &findings);
  Boot_options const options = read_boot_options(image.bootstrap_cmdline.c_str());
  check_limits(image, options, boards, catalogue, &findings);
  check_ram_banks(options, &findings);
  for (std::string &f : check_bootstrap_cmdline(image.bootstrap_cmdline))
    findings.push_back(std::move(f));
  return findings;
}
