// handover_check: what the test kernel reports of an emulated boot
// (test/payloads/kernel.cc, on the console log) against the hand-over of the
// same image booted on the simulated board and read back by zqsim's
// hand-over reader; the modules' bytes against the packed image; and the
// bootstrapper's own lines of the boot (entries, presetting) against both.
//
//   handover_check --machine raspi3b|raspi4b IMAGE LOG
//
// The simulated board answers as the emulated one does (the model the board
// catalogue's machine MACHINE names: QEMU's mailbox, its board revision and
// RAM) and its firmware loads the image where the
// emulated firmware did, which the bootstrapper's line of the first module it
// moves tells (else where U-Boot 2023.01 would), so both boots place and hand
// over alike, whichever firmware loaded the image. When the boot
// handed the firmware's tree over ("-passfdt": a "dtb" region in the final
// dump), the simulated firmware gets an empty tree of the same size at the
// same place: what the tree holds does not shape the hand-over, its size and
// place do. Prints a line for
// each difference and exits 1 when there is one; 2 for a bad command line,
// an unreadable input, or a simulated boot that does not reach the kernel.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libfdt.h>
#include "platform/platform.h"
#include "sim/board_setup.h"
#include "sim/sim_board.h"
#include "hostlib/image_reader.h"
#include "sim/handover.h"
#include "hostlib/hex.h"

namespace {

// ---- the console log ------------------------------------------------------

// A report line "KEY word ... name=value name="text" ...".
struct Report_line
{
  std::string key;
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> fields;

  // "MOD 3", "KIP": for messages.
  std::string name() const { return words.empty() ? key : key + " " + words.front(); }

  std::optional<std::string> field(std::string const &name) const
  {
    for (auto const &f : fields)
      if (f.first == name)
        return f.second;
    return std::nullopt;
  }
};

Report_line split_line(std::string const &line)
{
  Report_line r;
  std::size_t at = line.find(' ');
  r.key = line.substr(0, at);
  while (at != std::string::npos && at < line.size())
    {
      std::size_t start = at + 1;
      std::size_t eq = line.find('=', start);
      std::size_t blank = line.find(' ', start);
      if (eq == std::string::npos || (blank != std::string::npos && blank < eq))
        {
          r.words.push_back(line.substr(start, blank - start));
          at = blank;
          continue;
        }
      std::string name = line.substr(start, eq - start);
      std::size_t value = eq + 1;
      if (value < line.size() && line[value] == '"')
        {
          // A text runs to the quote that ends the line or precedes a blank.
          std::size_t close = line.find("\" ", value + 1);
          if (close == std::string::npos)
            close = line.size() - 1;
          r.fields.emplace_back(name, line.substr(value + 1, close - value - 1));
          at = close + 1;
        }
      else
        {
          blank = line.find(' ', value);
          r.fields.emplace_back(name, line.substr(value, blank - value));
          at = blank;
        }
    }
  return r;
}

std::optional<std::uint64_t> number(std::string const &text)
{
  char *end;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end)
    return std::nullopt;
  return v;
}

struct Preset_range
{
  std::uint64_t first, last;
  unsigned byte;
};

// What the console shows: the kernel's report and the bootstrapper's lines
// the comparison needs.
struct Console
{
  std::optional<Report_line> kip, options, module_block;
  std::vector<Report_line> descriptors, modules;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> probes; // address, byte
  std::vector<Ram_range> ram;                                  // [start, end)
  std::vector<Preset_range> presets;
  std::optional<std::uint64_t> anchor_ip, roottask_ip, kernel_start;
  std::optional<Ram_range> firmware_tree;    // the final dump's "dtb" region
  std::optional<std::uint64_t> first_module; // where module 0 lay as loaded
};

// "  Anchor config    node: 0   ip:00800000" and the like: the number after
// the prefix, hexadecimal.
bool hex_after(std::string const &line, const char *prefix, std::optional<std::uint64_t> *out)
{
  std::string p(prefix);
  if (line.compare(0, p.size(), p) != 0)
    return false;
  *out = number("0x" + line.substr(p.size()));
  return true;
}

Console read_console(std::string const &path)
{
  std::ifstream in(path);
  if (!in)
    throw Host_error{"cannot read the console log '" + path + "'"};
  Console c;
  std::string line;
  while (std::getline(in, line))
    {
      unsigned long long first, last;
      unsigned byte;
      char end;
      if (hex_after(line, "  Anchor config    node: 0   ip:", &c.anchor_ip)
          || hex_after(line, "  Roottask config  node: 0   ip:", &c.roottask_ip))
        continue;
      // "  Starting kernel NAME at ENTRY"
      if (line.rfind("  Starting kernel ", 0) == 0 && line.rfind(" at ") != std::string::npos)
        {
          c.kernel_start = number("0x" + line.substr(line.rfind(" at ") + 4));
          continue;
        }
      if (std::sscanf(line.c_str(), "  RAM: %llx - %llx%c", &first, &last, &end) == 3 && end == ':')
        {
          c.ram.push_back({first, last + 1});
          continue;
        }
      if (std::sscanf(line.c_str(), "Presetting memory %llx - %llx to '%x'", &first, &last, &byte)
          == 3)
        {
          c.presets.push_back({first, last, byte});
          continue;
        }
      // "  moving module 00 { 3ab2c000-3ab34917 } -> { 1100000-1108917 } [35096]"
      if (std::sscanf(line.c_str(), "  moving module 00 { %llx-", &first) == 1)
        {
          c.first_module = first;
          continue;
        }
      // "    [ 7f00000,  7f0ffff] {    10000} Root   dtb"
      unsigned long long size;
      char type[16], name[64];
      if (std::sscanf(line.c_str(), " [%llx,%llx] {%llx} %15s %63s", &first, &last, &size, type,
                      name)
            == 5
          && std::string(type) == "Root" && std::string(name) == "dtb")
        {
          c.firmware_tree = Ram_range{first, first + size};
          continue;
        }
      Report_line r = split_line(line);
      if (r.key == "KIP")
        c.kip = r;
      else if (r.key == "OPT")
        c.options = r;
      else if (r.key == "MBI")
        c.module_block = r;
      else if (r.key == "MD")
        c.descriptors.push_back(r);
      else if (r.key == "MOD")
        c.modules.push_back(r);
      else if (r.key == "PROBE")
        for (auto const &f : r.fields)
          {
            auto address = number(f.first), value = number(f.second);
            if (address && value)
              c.probes.emplace_back(*address, *value);
          }
    }
  return c;
}

// ---- the comparison -------------------------------------------------------

unsigned failures = 0;

void report_difference(std::string const &what)
{
  std::printf("handover_check: %s\n", what.c_str());
  ++failures;
}

// A numeric field of a report line against what it must be.
void expect_field(Report_line const &line, const char *name, std::uint64_t want,
                  const char *source = "the simulated boot")
{
  std::optional<std::string> text = line.field(name);
  std::optional<std::uint64_t> got = text ? number(*text) : std::nullopt;
  if (!got)
    report_difference(line.name() + " " + name + ": not in the kernel's report");
  else if (*got != want)
    report_difference(line.name() + " " + name + ": the kernel was handed " + hex(*got) + ", " + source + " "
         + hex(want));
}

void expect_text(Report_line const &line, const char *name, std::string const &want,
                 const char *source)
{
  std::optional<std::string> got = line.field(name);
  if (!got)
    report_difference(line.name() + " " + name + ": not in the kernel's report");
  else if (*got != want)
    report_difference(line.name() + " " + name + ": the kernel was handed \"" + *got + "\", " + source + " \""
         + want + "\"");
}

void expect_line(const char *what, std::optional<std::uint64_t> got, std::uint64_t want)
{
  if (!got)
    report_difference(std::string("no line of the bootstrapper's with ") + what);
  else if (*got != want)
    report_difference(std::string("the bootstrapper's ") + what + " is " + hex(*got) + ", the hand-over's "
         + hex(want));
}

// The POSIX cksum of a module's bytes, which the test kernel reports.
std::uint32_t posix_cksum(Bytes_view bytes)
{
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < 256; ++i)
      {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
          c = c & 0x80000000u ? (c << 1) ^ 0x04c11db7u : c << 1;
        t[i] = c;
      }
    return t;
  }();
  std::uint32_t crc = 0;
  auto add = [&](std::uint8_t b) { crc = (crc << 8) ^ table[(crc >> 24) ^ b]; };
  for (std::uint8_t b : bytes)
    add(b);
  for (std::uint64_t n = bytes.size(); n; n >>= 8)
    add(static_cast<std::uint8_t>(n));
  return ~crc;
}

void compare_info_page(Report_line const &kip, Handover_info_page const &page,
                       std::uint64_t module_block)
{
  expect_field(kip, "addr", page.address);
  expect_field(kip, "node", page.node);
  std::optional<std::uint64_t> version = number(kip.field("version").value_or(""));
  if (!version || static_cast<std::uint32_t>(*version) != page.version)
    report_difference("KIP version: the kernel was handed " + kip.field("version").value_or("nothing")
         + ", the simulated boot " + hex(page.version) + " in its low half");
  expect_field(kip, "md_offset", page.descriptor_offset);
  expect_field(kip, "user_pointer", page.module_block);
  expect_field(kip, "user_pointer", module_block, "the module list lies at");
  expect_field(kip, "root_pager", page.root_pager_entry);
  expect_field(kip, "root_task", page.root_task_entry);
  expect_text(kip, "platform", page.platform_name, "the simulated boot");
}

struct Descriptor
{
  std::uint64_t type, sub;
  bool flag;
  std::uint64_t first, last;

  bool operator==(Descriptor const &o) const
  {
    return type == o.type && sub == o.sub && flag == o.flag && first == o.first && last == o.last;
  }
  std::string text() const
  {
    return "type=" + std::to_string(type) + " sub=" + std::to_string(sub)
           + " flag=" + (flag ? "1" : "0") + " first=" + hex(first) + " last=" + hex(last);
  }
};

void compare_descriptors(std::vector<Report_line> const &reported,
                         std::vector<Handover_descriptor> const &simulated)
{
  auto value = [](Report_line const &md, const char *name) {
    return number(md.field(name).value_or("")).value_or(~0ull);
  };
  std::vector<Descriptor> got, want;
  for (Report_line const &md : reported)
    got.push_back({value(md, "type"), value(md, "sub"), value(md, "flag") == 1, value(md, "first"),
                   value(md, "last")});
  for (Handover_descriptor const &d : simulated)
    want.push_back({d.type, d.sub_type, d.flag, d.start, d.end});
  if (got == want)
    return;
  std::string text = "the memory descriptors differ from the simulated boot's; the kernel's:";
  for (Descriptor const &d : got)
    text += "\n  " + d.text();
  text += "\nthe simulated boot's:";
  for (Descriptor const &d : want)
    text += "\n  " + d.text();
  report_difference(text);
}

void compare_options(Report_line const &opt, Handover_options const &o)
{
  expect_field(opt, "addr", o.address);
  expect_field(opt, "flags", o.flags);
  if (o.kmemsize)
    expect_field(opt, "kmemsize", *o.kmemsize);
  if (o.tbuf_entries)
    expect_field(opt, "tbuf_entries", *o.tbuf_entries);
  if (o.out_buf)
    expect_field(opt, "out_buf", *o.out_buf);
  expect_field(opt, "clock", o.uart_clock);
  expect_field(opt, "baud", o.uart_baud);
  expect_field(opt, "irq", o.uart_irq);
  expect_field(opt, "shift", o.uart_reg_shift);
  expect_field(opt, "access", o.uart_access);
  expect_field(opt, "base", o.uart_base);
  expect_field(opt, "release", o.cpu_release_address);
  if (o.kdx_cmd)
    expect_text(opt, "kdx_cmd", *o.kdx_cmd, "the simulated boot");
}

// Each record as the simulated boot made it, and its bytes as packed. With
// presetting, the ELF files are free memory once loaded: only the data
// modules (and no padding) are compared then.
void compare_modules(Console const &console, Handover_module_block const &block,
                     Packed_image const &packed, bool presetting)
{
  Report_line const &mbi = *console.module_block;
  expect_field(mbi, "addr", block.address);
  expect_field(mbi, "count", block.count);
  expect_field(mbi, "mods_addr", block.records);
  if (console.modules.size() != block.modules.size())
    report_difference("the kernel reports " + std::to_string(console.modules.size()) + " module records, the "
         + "simulated boot made " + std::to_string(block.modules.size()));
  for (std::size_t i = 0; i < console.modules.size() && i < block.modules.size(); ++i)
    {
      Report_line const &m = console.modules[i];
      Handover_module const &record = block.modules[i];
      if (m.words.empty() || m.words[0] != std::to_string(i))
        report_difference("MOD line " + std::to_string(i) + " out of order");
      expect_field(m, "kind", record.flags);
      expect_field(m, "start", record.start);
      expect_field(m, "end", record.end);
      if (i >= packed.modules.size())
        {
          // Beyond the image's modules: the firmware's tree.
          expect_text(m, "cmdline", record.cmdline, "the simulated boot");
          expect_field(m, "size", record.end - record.start);
          if (record.cmdline == ".fdt")
            expect_field(m, "head", 0xedfe0dd0, "a device tree begins with");
          continue;
        }
      // The module list keeps the image's order (kernel, root pager and root
      // task packed first).
      Packed_module const &module = packed.modules[i];
      expect_field(m, "kind", module.kind, "the image packs");
      expect_field(m, "size", module.contents.size(), "the image packs");
      expect_text(m, "cmdline", module.cmdline, "the image packs");
      if (!presetting || module.kind == Mod_info::Ordinary)
        expect_field(m, "cksum", posix_cksum(module.contents), "the packed module's bytes give");
      if (!presetting && m.field("pad") != "ok")
        report_difference("MOD " + std::to_string(i) + ": its page is not padded with zeros");
    }
}

bool inside(std::uint64_t address, Preset_range const &r)
{
  return address >= r.first && address <= r.last;
}

// Every probe of free RAM that lies in a preset range holds the byte, and at
// least one does; the firmware's memory at the end of the first bank (U-Boot
// runs there, where no region lies) is spared; the banks after the first
// (the Pi 4's above 1 GiB, which the firmware does not describe) are preset
// wherever the kernel probes them.
void check_presetting(Console const &c)
{
  unsigned byte = c.presets.front().byte;
  for (Preset_range const &r : c.presets)
    if (r.byte != byte)
      report_difference("presetting with more than one byte: " + hex(byte) + " and " + hex(r.byte));
  unsigned in_preset = 0;
  bool told_wrong = false, told_unpreset = false; // the first of each kind is enough
  for (auto const &[address, value] : c.probes)
    {
      bool preset = false;
      for (Preset_range const &r : c.presets)
        preset = preset || inside(address, r);
      bool beyond_first_bank = false;
      for (std::size_t b = 1; b < c.ram.size(); ++b)
        beyond_first_bank
          = beyond_first_bank || (address >= c.ram[b].start && address < c.ram[b].end);
      if (preset && value != byte && !told_wrong)
        {
          report_difference("free RAM does not hold the preset byte: " + hex(address) + "=" + hex(value));
          told_wrong = true;
        }
      if (beyond_first_bank && !preset && !told_unpreset)
        {
          report_difference("RAM the firmware does not describe was not preset: " + hex(address));
          told_unpreset = true;
        }
      in_preset += preset;
    }
  if (!in_preset)
    report_difference("no probe of the kernel's lies in a preset range");
  if (c.ram.empty())
    {
      report_difference("no RAM line of the bootstrapper's");
      return;
    }
  std::uint64_t first_bank_last = c.ram.front().end - 1;
  for (Preset_range const &r : c.presets)
    if (inside(first_bank_last, r))
      report_difference("presetting reached the end of the first bank (" + hex(r.first) + "-" + hex(r.last)
           + " covers " + hex(first_bank_last) + "): the firmware's memory was not spared");
}

const char *outcome_name(Sim_board::Outcome outcome)
{
  switch (outcome)
    {
    case Sim_board::Outcome::Reset: return "the board reset";
    case Sim_board::Outcome::Halted: return "the processor halted";
    case Sim_board::Outcome::No_device: return "it touched an address without RAM or a device";
    default: return "it ended otherwise";
    }
}

// The simulated board of the emulated machine: the model the catalogue's
// machine names. A machine it has not is wrong usage, said with the usage
// line.
Sim_board_config emulated_board(std::string const &name, const char *usage)
{
  Board_catalogue const &catalogue = Board_catalogue::installed();
  auto machine = catalogue.machines().find(name);
  if (machine == catalogue.machines().end() || !machine->second.model)
    throw Host_error{"unknown machine '" + name + "'\n" + usage};
  Board_request emulated;
  emulated.model = machine->second.model->name;
  return board_setup(emulated, catalogue).config;
}

int check(Sim_board_config config, std::string const &image_path, std::string const &log_path)
{
  Console console = read_console(log_path);
  Packed_image packed = read_packed_image_file(image_path);

  if (console.first_module)
    {
      // The image's bytes lie at their file offsets from its load address.
      std::uint64_t offset = packed.modules.front().contents.data() - packed.source->bytes().data();
      config.image_address = *console.first_module - offset;
    }
  if (console.firmware_tree)
    {
      Ram_range const &tree = *console.firmware_tree;
      config.dtb.resize(tree.end - tree.start);
      if (fdt_create_empty_tree(config.dtb.data(), static_cast<int>(config.dtb.size())) != 0)
        throw Host_error{"the firmware's tree of the dump is too small to be one"};
      config.dtb_address = tree.start;
    }
  Sim_board sim(config);
  with_context("'" + image_path + "': ", [&] { sim.load_image(*packed.source); });
  Sim_board::Outcome outcome = sim.boot();
  if (outcome != Sim_board::Outcome::Kernel_entered)
    throw Host_error{"the simulated boot of '" + image_path + "' did not reach the kernel ("
                     + outcome_name(outcome) + "):\n" + sim.serial_lines()};
  short kernel = plat->modules().find_module_for_node(1, 0);
  Handover handover = with_context("reading the simulated hand-over: ", [&] {
    return read_handover(sim.memory(), packed.modules.at(kernel).contents, sim.kernel_entry(),
                         plat->first_node(), 1, false);
  });
  Handover_node const &node = handover.nodes.front();
  if (!node.info_page || !node.options || !handover.module_block)
    throw Host_error{"the simulated boot left no info page, options record or module list"};

  if (!console.kip || !console.options || !console.module_block)
    {
      report_difference("the kernel's report lacks its KIP, OPT or MBI line");
      return 1;
    }
  compare_info_page(*console.kip, *node.info_page, handover.module_block->address);
  compare_descriptors(console.descriptors, node.info_page->descriptors);
  compare_options(*console.options, *node.options);
  compare_modules(console, *handover.module_block, packed, !console.presets.empty());
  expect_line("root pager entry (Anchor config)", console.anchor_ip,
              node.info_page->root_pager_entry);
  expect_line("root task entry (Roottask config)", console.roottask_ip,
              node.info_page->root_task_entry);
  expect_line("kernel entry (Starting kernel)", console.kernel_start, handover.entry);
  if (!console.presets.empty())
    check_presetting(console);
  return failures ? 1 : 0;
}
}

int main(int argc, char **argv)
{
  const char usage[] = "usage: handover_check --machine raspi3b|raspi4b IMAGE LOG";
  if (argc != 5 || std::string(argv[1]) != "--machine")
    {
      std::fprintf(stderr, "%s\n", usage);
      return 2;
    }
  try
    {
      return check(emulated_board(argv[2], usage), argv[3], argv[4]);
    }
  catch (...)
    {
      std::fprintf(stderr, "handover_check: %s\n", current_error().message.c_str());
      return 2;
    }
}
