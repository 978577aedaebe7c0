// Reading the hand-over back out of the simulated RAM.
#include "sim/handover.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include "zq-bootstrap/kernel_info.h"
#include "formats/le.h"
#include "formats/elf.h"
#include "formats/module_image.h"
#include "hostlib/host_io.h"
#include "hostlib/image_checks.h"
#include "hostlib/image_reader.h"
#include "hostlib/packer.h"
#include "kernel/kernel_records.h"
#include "sim/sim_memory.h"

namespace {

using K = zq_kernel_info_t;
using O = zq_kernel_options_t;

constexpr std::uint64_t page = 4096;

// The %llx and %llu formats need exactly this type, and std::uint64_t is a different one on some
// platforms.
unsigned long long ull(std::uint64_t v) { return v; }

// The kernel's file as the boot's ELF reader reads it: its entry and the
// segments the boot loads.
struct Kernel_file
{
  Bytes_view bytes;
  Elf_file elf;
  std::uint64_t entry = 0;
  std::vector<Segment_info> loaded;

  explicit Kernel_file(Bytes_view file) : bytes(file)
  {
    // A status that tests true is a failure. Two of the codes get a text that speaks of the
    // kernel; the rest use the general description.
    if (Boot_status const e = elf.read(file.data(), file.size()))
      throw Host_error{e.code == Boot_status::Elf_no_executable
                         ? "the kernel module is not a 64-bit ELF file"
                       : e.code == Boot_status::Elf_headers_outside
                         ? "the kernel's program headers lie outside its file"
                         : "the kernel module: " + describe(e)};
    entry = elf.entry();
    elf.for_each_segment([this](Segment_info const &s) {
      if (s.occupies_memory())
        loaded.push_back(s);
      return 0;
    });
  }

  // What the file holds at a linked physical address: the segment's file
  // bytes, zeros past them; false outside every loadable segment.
  bool original(std::uint64_t phys, std::size_t n, unsigned char *out) const
  {
    for (Segment_info const &s : loaded)
      {
        // The first test keeps the subtraction from wrapping. All n bytes must lie in one segment,
        // so a range that runs from one segment into the next is refused.
        if (phys < s.phys || phys - s.phys + n > s.mem_size)
          continue;
        for (std::size_t i = 0; i < n; ++i)
          {
            std::uint64_t in_segment = phys - s.phys + i;
            // With a file size of 0x100 and a memory size of 0x200, byte 0x80 of the segment comes
            // from the file and byte 0x180 is 0.
            out[i] = in_segment < s.file_size ? bytes[s.file_offset + in_segment] : 0;
          }
        return true;
      }
    return false;
  }
};

// Reads of the simulated RAM that never leave it.
class Ram
{
public:
  explicit Ram(Sim_memory const &memory) : _memory(memory) {}

  bool holds(std::uint64_t address, std::uint64_t n) const
  {
    // Written as a subtraction because address + n could wrap for addresses read out of a record.
    // In a RAM of 0x1000 bytes, 8 bytes at 0xff8 are held and 9 are not.
    return address <= _memory.size() && n <= _memory.size() - address;
  }
  std::uint64_t size() const { return _memory.size(); }

  template <typename T> std::optional<T> load(std::uint64_t address) const
  {
    // The addresses come from records that may hold anything, so a value outside the RAM is
    // reported as absent. Callers that dereference the result directly must have checked the whole
    // record before.
    if (!holds(address, sizeof(T)))
      return std::nullopt;
    return Le::load<T>(_memory.at(address));
  }

  // The NUL-terminated text at address, at most `max` bytes of it, for a
  // terminal: a record may hold anything, so unprintable bytes show as \xNN.
  // *cut (when asked) tells whether the text went on past what was read: no
  // NUL within `max` bytes or before the end of the RAM.
  std::string text(std::uint64_t address, std::size_t max, bool *cut = nullptr) const
  {
    std::string s;
    // The bounds are tested again for each byte, as the text may run up to the end of the RAM.
    while (s.size() < max && holds(address + s.size(), 1) && *_memory.at(address + s.size()))
      s += static_cast<char>(*_memory.at(address + s.size()));
    if (cut)
      *cut = !holds(address + s.size(), 1) || *_memory.at(address + s.size());
    return printable(s);
  }

  // Unchecked: callers ask holds for the whole range first.
  unsigned char const *at(std::uint64_t address) const { return _memory.at(address); }

private:
  Sim_memory const &_memory;
};

// The kernel's memory as the boot left it: its loadable segments where the
// boot loaded them (shifted by the relocation offset), inside the RAM, as
// the boot's Kern regions were. The boot's search for the kernel's records
// runs over it (kernel/kernel_records.h), so the hand-over is read from the
// pages and records the boot wrote.
class Loaded_kernel : public Kernel_memory
{
public:
  Loaded_kernel(Kernel_file const &k, Ram const &ram, std::uint64_t offset) : _ram(ram)
  {
    for (Segment_info const &s : k.loaded)
      {
        // The offset is an unsigned difference, so a kernel loaded below its linked address has a
        // huge offset and this sum wraps round to the right place.
        std::uint64_t const first = s.phys + offset;
        if (first >= ram.size())
          continue;
        // The last address is inclusive: 0x1000 bytes at 0x3000 end at 0x3fff. A segment that
        // would run past the top of the address space stops there, and the next line cuts it to
        // the end of the RAM.
        std::uint64_t const last
          = s.mem_size - 1 > ~first ? ~std::uint64_t{0} : first + s.mem_size - 1;
        _stretches.push_back({first, std::min(last, ram.size() - 1)});
      }
    _stretches = joined_stretches(std::move(_stretches));
  }

  bool holds(std::uint64_t first, std::uint64_t size, const char *) const override
  {
    // Refuses a range whose last address would wrap. A size of 0 is refused as well, because size
    // - 1 becomes the largest value.
    if (first > ~0ull - (size - 1))
      return false;
    // One stretch has to contain the whole range; a range spread over two entries of the list is
    // not held.
    for (auto const &s : _stretches)
      if (first >= s.first && first + size - 1 <= s.second)
        return true;
    return false;
  }

  void read(std::uint64_t address, void *out, std::size_t size) const override
  {
    // Tests the RAM and not the stretches. Outside the RAM the caller gets zeros, so its buffer is
    // filled in either case.
    if (_ram.holds(address, size))
      std::memcpy(out, _ram.at(address), size);
    else
      std::memset(out, 0, size);
  }

  bool stretch(unsigned i, std::uint64_t *first, std::uint64_t *last) const override
  {
    // Lets the search walk the stretches by index: false marks the end of the list and leaves the
    // outputs alone.
    if (i >= _stretches.size())
      return false;
    *first = _stretches[i].first;
    *last = _stretches[i].second;
    return true;
  }

private:
  // Refers to the caller's Ram, which must outlive this object; read_handover declares it first.
  Ram const &_ram;
  // Pairs of first and last address, both inclusive.
  std::vector<Address_stretch> _stretches;
};

const char *descriptor_type_name_of(std::uint64_t type)
{
  switch (type)
    {
    case ZQ_MEMORY_CONVENTIONAL: return "conventional";
    case ZQ_MEMORY_RESERVED: return "reserved";
    case ZQ_MEMORY_DEDICATED: return "dedicated";
    case ZQ_MEMORY_INFO: return "info";
    case ZQ_MEMORY_BOOTLOADER: return "bootloader";
    case ZQ_MEMORY_ARCH: return "arch";
    default: return "unknown";
    }
}

// The bootstrapper writes neither a count nor an end mark: its descriptors
// are the slots, from the first on, that no longer hold the file's bytes.
std::vector<Handover_descriptor> read_descriptors(Kernel_file const &k, Ram const &ram,
                                                  std::uint64_t offset, std::uint64_t info_page,
                                                  std::uint32_t first)
{
  std::vector<Handover_descriptor> list;
  // `first` is read from the page and may be any number. The condition keeps each slot inside the
  // page, which the caller has checked to be in the RAM, and an offset past the page gives an
  // empty list.
  for (std::uint64_t at = info_page + first;
       at + sizeof(zq_memory_descriptor_t) <= info_page + page;
       at += sizeof(zq_memory_descriptor_t))
    {
      unsigned char file[sizeof(zq_memory_descriptor_t)];
      // Subtracting the offset goes back to the linked address that original expects: with an
      // offset of 0x100000, the slot at 0x301000 is compared with the file's bytes for 0x201000. A
      // slot outside the loadable segments ends the list too.
      if (!k.original(at - offset, sizeof file, file)
          || !std::memcmp(file, ram.at(at), sizeof file))
        break;
      zq_memory_descriptor_t d = Le::load<zq_memory_descriptor_t>(ram.at(at));
      list.push_back(
        {zq_md_start(&d), zq_md_end(&d), zq_md_type(&d), zq_md_sub_type(&d), zq_md_flag(&d) != 0});
    }
  return list;
}

Handover_info_page read_info_page(Kernel_file const &k, Ram const &ram, std::uint64_t offset,
                                  std::uint64_t at)
{
  Handover_info_page p;
  p.address = at;
  // The loads here are dereferenced without a test, so the whole page at `at` must be in the RAM;
  // read_handover makes sure of that.
  p.node = *ram.load<std::uint8_t>(at + offsetof(K, node));
  p.version = *ram.load<std::uint32_t>(at + offsetof(K, version));
  p.root_pager_entry = *ram.load<std::uint64_t>(at + offsetof(K, root_pager_entry));
  p.root_task_entry = *ram.load<std::uint64_t>(at + offsetof(K, root_task_entry));
  // The info page's user_pointer is where the address of the module information block is found; 0
  // is taken as none by read_handover.
  p.module_block = *ram.load<std::uint64_t>(at + offsetof(K, user_pointer));
  p.platform_name = ram.text(at + offsetof(K, platform_name), 15);
  p.descriptor_offset = *ram.load<std::uint32_t>(at + offsetof(K, descriptor_offset));
  p.descriptors = read_descriptors(k, ram, offset, at, p.descriptor_offset);
  return p;
}

Handover_module_block read_module_block(Ram const &ram, std::uint64_t at, bool digests)
{
  // Starts out as a block outside the RAM and is returned like that, with only its address, when
  // the count or the record address cannot be read.
  Handover_module_block b{at, false, 0, 0, {}, false};
  auto count = ram.load<std::uint32_t>(at + offsetof(zqutil_zqmod_info, mods_count));
  auto records = ram.load<std::uint64_t>(at + offsetof(zqutil_zqmod_info, mods_addr));
  if (!count || !records)
    return b;
  b.in_ram = true;
  b.count = *count;
  b.records = *records;
  // The count is whatever the RAM holds, so the first record outside the RAM ends the loop. With a
  // count of 5 and room for three records, three modules are listed and cut is set, while count
  // stays 5.
  for (std::uint32_t i = 0; i < b.count; ++i)
    {
      std::uint64_t r = b.records + sizeof(zqutil_zqmod) * i;
      if (!ram.holds(r, sizeof(zqutil_zqmod)))
        {
          b.cut = true;
          break;
        }
      zqutil_zqmod m = Le::load<zqutil_zqmod>(ram.at(r));
      Handover_module module{m.flags, m.start, m.end, "", false, ""};
      module.cmdline = ram.text(m.cmdline, cmdline_max, &module.cmdline_cut);
      // The end is exclusive and must not lie below the start, or the length would wrap. md5 stays
      // empty when digests were not asked for or the module is not wholly in the RAM.
      if (digests && m.end >= m.start && ram.holds(m.start, m.end - m.start))
        module.md5 = md5_hex(Bytes_view(ram.at(m.start), m.end - m.start));
      b.modules.push_back(std::move(module));
    }
  return b;
}

Handover_options read_options(Ram const &ram, std::uint64_t at)
{
  Handover_options o{};
  // Set before the check, so that print_options can still name the address of a record outside the
  // RAM.
  o.address = at;
  o.in_ram = ram.holds(at, sizeof(zq_kernel_options_t));
  if (!o.in_ram)
    return o;
  // Can dereference without a test because the whole record was found to be in the RAM above.
  auto u32 = [&](std::size_t field) { return *ram.load<std::uint32_t>(at + field); };
  o.magic = u32(offsetof(O, magic));
  o.version = u32(offsetof(O, version));
  o.node = u32(offsetof(O, node));
  o.flags = u32(offsetof(O, flags));
  // A field counts only when its flag is set. This keeps a value of 0 that was given apart from
  // one that was not, which print_options shows as "not given".
  auto value = [&](std::uint32_t flag, std::size_t field) -> std::optional<std::uint32_t> {
    if (o.flags & flag)
      return u32(field);
    return std::nullopt;
  };
  o.kmemsize = value(ZQ_KOPT_KMEMSIZE, offsetof(O, kmemsize));
  o.tbuf_entries = value(ZQ_KOPT_TBUF_ENTRIES, offsetof(O, tbuf_entries));
  o.out_buf = value(ZQ_KOPT_OUT_BUF, offsetof(O, out_buf));
  // The serial fields and the release address are taken as they stand, without a flag to ask
  // first.
  o.uart_clock = u32(offsetof(O, serial.clock));
  o.uart_baud = u32(offsetof(O, serial.baud));
  o.uart_irq = *ram.load<std::uint16_t>(at + offsetof(O, serial.irq));
  o.uart_reg_shift = *ram.load<std::uint8_t>(at + offsetof(O, serial.reg_shift));
  o.uart_access = *ram.load<std::uint8_t>(at + offsetof(O, serial.access));
  o.uart_base = *ram.load<std::uint64_t>(at + offsetof(O, serial.base));
  o.cpu_release_address = *ram.load<std::uint64_t>(at + offsetof(O, cpu_release_address));
  if (o.flags & ZQ_KOPT_KDX_CMD)
    o.kdx_cmd = ram.text(at + offsetof(O, kdx_cmd), ZQ_KOPT_KDX_CMD_MAX);
  return o;
}

void print_info_page(std::FILE *out, Handover_info_page const &p)
{
  std::fprintf(out, "Kernel info page at %#llx\n", ull(p.address));
  std::fprintf(out, "  node %u, version %#x\n", p.node, p.version);
  std::fprintf(out, "  root pager entry %#llx\n", ull(p.root_pager_entry));
  std::fprintf(out, "  root task entry %#llx\n", ull(p.root_task_entry));
  std::fprintf(out, "  module information block %#llx\n", ull(p.module_block));
  std::fprintf(out, "  platform name \"%s\"\n", p.platform_name.c_str());
  std::fprintf(out, "  memory descriptors at offset %#x:\n", p.descriptor_offset);
  // The square bracket at the end marks the last address as part of the range, whereas modules are
  // printed half-open with a round one.
  for (Handover_descriptor const &d : p.descriptors)
    std::fprintf(out, "    [0x%012llx, 0x%012llx] %-12s sub %llu%s\n", ull(d.start), ull(d.end),
                 descriptor_type_name_of(d.type), ull(d.sub_type), d.flag ? " flag" : "");
  if (p.descriptors.empty())
    std::fprintf(out, "    none\n");
}

void print_module_block(std::FILE *out, std::optional<Handover_module_block> const &b)
{
  // Nothing is set when the first node has no info page or its page holds a null block address.
  if (!b)
    {
      std::fprintf(out, "Module information block: none\n");
      return;
    }
  if (!b->in_ram)
    {
      std::fprintf(out, "Module information block at %#llx: outside the simulated RAM\n",
                   ull(b->address));
      return;
    }
  std::fprintf(out, "Module information block at %#llx: %u records at %#llx\n", ull(b->address),
               b->count, ull(b->records));
  // Goes on counting past the loop: after three records it is 3, the index of the record the cut
  // line below reports.
  unsigned i = 0;
  for (Handover_module const &m : b->modules)
    std::fprintf(out, "  %3u %-9s [%#llx, %#llx) \"%s\"%s\n", i++, record_kind(m.flags).c_str(),
                 ull(m.start), ull(m.end), m.cmdline.c_str(),
                 m.cmdline_cut ? " (cut: no NUL within its first 4096 bytes in the RAM)" : "");
  if (b->cut)
    std::fprintf(out, "  %3u outside the simulated RAM\n", i);
}

void print_options(std::FILE *out, Handover_options const &o)
{
  if (!o.in_ram)
    {
      std::fprintf(out, "Kernel options at %#llx: outside the simulated RAM\n", ull(o.address));
      return;
    }
  std::fprintf(out, "Kernel options at %#llx\n", ull(o.address));
  std::fprintf(out, "  magic %#x, version %u, node %u\n", o.magic, o.version, o.node);
  std::fprintf(out, "  flags %#x\n", o.flags);
  auto value = [&](const char *name, std::optional<std::uint32_t> v) {
    if (v)
      std::fprintf(out, "  %s %u\n", name, *v);
    else
      std::fprintf(out, "  %s not given\n", name);
  };
  value("kmemsize", o.kmemsize);
  value("tbuf entries", o.tbuf_entries);
  value("out buf", o.out_buf);
  std::fprintf(
    out, "  serial: clock %u, baud %u, irq %u, register shift %u, access %u, base %#llx\n",
    o.uart_clock, o.uart_baud, o.uart_irq, o.uart_reg_shift, o.uart_access, ull(o.uart_base));
  std::fprintf(out, "  cpu release address %#llx\n", ull(o.cpu_release_address));
  if (o.kdx_cmd)
    std::fprintf(out, "  kdx command \"%s\"\n", o.kdx_cmd->c_str());
  else
    std::fprintf(out, "  kdx command not given\n");
}

}

const char *descriptor_type_name(std::uint64_t type) { return descriptor_type_name_of(type); }

std::string record_kind(std::uint64_t flags)
{
  // The whole value is compared, so the cast cannot lose bits. Larger values are shown in hex, and
  // even 16 digits need only 25 of the 32 bytes, NUL included.
  if (flags <= Mod_info::Root_task)
    return kind_name(static_cast<unsigned>(flags));
  char text[32];
  std::snprintf(text, sizeof text, "flags %#llx", ull(flags));
  return text;
}

std::uint64_t elf_file_entry(Bytes_view file)
{
  Elf_file elf;
  if (elf.read(file.data(), file.size()))
    throw Host_error{"a module the boot loaded is not a 64-bit ELF file"};
  // This is the linked entry, without any relocation offset.
  return elf.entry();
}

Handover read_handover(Sim_memory const &memory, Bytes_view kernel_elf, std::uint64_t entry,
                       unsigned first_node, unsigned node_count, bool digests)
{
  Kernel_file kernel(kernel_elf);
  Elf_file const &elf = kernel.elf;
  Ram ram(memory);
  Handover h;
  h.entry = entry;
  // Computed modulo 2^64: a kernel linked for 0x300000 and entered at 0x200000 gives
  // 0xfffffffffff00000, and adding that to a linked address moves it down by 0x100000.
  h.relocation_offset = entry - kernel.entry;
  Loaded_kernel const loaded(kernel, ram, h.relocation_offset);
  for (unsigned node = first_node; node < first_node + node_count; ++node)
    {
      // Each node gets an entry even when nothing is found for it, so the printout can say what is
      // missing.
      Handover_node n{node, std::nullopt, std::nullopt};
      Record_place info_page;
      // The search functions return something that tests false on success. The whole page must
      // also lie in the RAM before read_info_page may run.
      if (!find_info_page(elf, h.relocation_offset, node, loaded, &info_page)
          && ram.holds(info_page.address, page))
        {
          n.info_page = read_info_page(kernel, ram, h.relocation_offset, info_page.address);
          // Only the first node's page is followed to the module block, which is kept once for the
          // whole hand-over.
          if (node == first_node && n.info_page->module_block)
            h.module_block = read_module_block(ram, n.info_page->module_block, digests);
          Record_place options;
          // The search takes the info page's address, so a node without an info page has no
          // options record either.
          if (!find_options_record(elf, h.relocation_offset, node, info_page.address, loaded,
                                   &options))
            n.options = read_options(ram, options.address);
        }
      h.nodes.push_back(std::move(n));
    }
  return h;
}

void print_handover(std::FILE *out, Handover const &h)
{
  std::fprintf(out, "Kernel entry %#llx (relocation offset %#llx)\n", ull(h.entry),
               ull(h.relocation_offset));
  for (Handover_node const &n : h.nodes)
    {
      if (!n.info_page)
        {
          std::fprintf(out, "Node %u: no kernel info page\n", n.node);
          // For the first node this also skips the module block, which could only have come from
          // its info page.
          continue;
        }
      print_info_page(out, *n.info_page);
      // Recognises the first node by its address, which works because n is a reference into
      // h.nodes; a copy would never match.
      if (&n == &h.nodes.front())
        print_module_block(out, h.module_block);
      if (n.options)
        print_options(out, *n.options);
      else
        std::fprintf(out, "Node %u: no kernel options record\n", n.node);
    }
}
