// Reading the hand-over back out of the simulated RAM.
#include "handover.h"

#include <cstring>
#include <optional>
#include "formats/kernel_info.h"
#include "formats/le.h"
#include "formats/module_image.h"
#include "host_io.h"
#include "image_reader.h"
#include "sim_memory.h"

namespace {

using K = zq_kernel_info_t;
using O = zq_kernel_options_t;

// Prints what the simulated RAM holds for the kernel: an info page and an options record per node,
// and the module records once. print_handover subtracts the entry in the kernel's ELF file from
// the actual one, and the searches add this offset to linked addresses to find them in RAM.
// Kernel_file tells what the file holds, Ram what memory holds now; comparing the two shows which
// descriptor slots were written. Ram::load checks its range, but Ram::at and the loads
// dereferenced at once rely on a holds() check made earlier.
constexpr std::uint64_t page = 4096;

// printf's %llx wants unsigned long long, and std::uint64_t is plain unsigned long on some
// platforms.
unsigned long long ull(std::uint64_t v) { return v; }

// Multiples stay as they are: with 4096, 4096 gives 4096 and 4097 gives 8192.
std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// One program header, the fields the hand-over needs.
struct Segment
{
  std::uint32_t type;
  std::uint64_t offset, paddr, filesz, memsz;
};
constexpr std::uint32_t pt_load = 1;

// The kernel's file: its entry and program headers.
struct Kernel_file
{
  // Only a reference: the caller's vector must outlive this object, as original() reads it after
  // construction.
  std::vector<std::uint8_t> const &bytes;
  std::uint64_t entry = 0;
  std::vector<Segment> segments;

  explicit Kernel_file(std::vector<std::uint8_t> const &file) : bytes(file)
  {
    static constexpr unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */};
    constexpr std::size_t header_size = 64, phdr_size = 56;
    // The size is tested first, so the comparison and the header fields loaded below, the last
    // ending at 0x3a, stay inside the file.
    if (file.size() < header_size || std::memcmp(file.data(), ident, sizeof ident))
      throw Handover_error{"the kernel module is not a 64-bit ELF file"};
    entry = Le::load<std::uint64_t>(&file[0x18]);
    std::uint64_t phoff = Le::load<std::uint64_t>(&file[0x20]);
    std::uint16_t phentsize = Le::load<std::uint16_t>(&file[0x36]);
    std::uint16_t phnum = Le::load<std::uint16_t>(&file[0x38]);
    // phoff is compared first so that the subtraction cannot wrap, and dividing avoids a product
    // that could. In a file of 1000 bytes with phoff 64, 936 / 56 leaves room for 16 headers, so a
    // phnum of 17 is refused.
    if (phentsize != phdr_size || phoff > file.size() || (file.size() - phoff) / phdr_size < phnum)
      throw Handover_error{"the kernel's program headers lie outside its file"};

    for (unsigned i = 0; i < phnum; ++i)
    {
      const std::uint8_t *p = &file[phoff + phdr_size * i];
      // The values follow the order of Segment's fields. The virtual address at 0x10 is passed
      // over, because every lookup here goes by physical address.
      segments.push_back({Le::load<std::uint32_t>(p), Le::load<std::uint64_t>(p + 0x08),
                          Le::load<std::uint64_t>(p + 0x18), Le::load<std::uint64_t>(p + 0x20),
                          Le::load<std::uint64_t>(p + 0x28)});
    }
  }

  Segment const *segment_of_type(std::uint32_t type) const
  {
    for (Segment const &s : segments)
      if (s.type == type)
        return &s;
    return nullptr;
  }

  // What the file holds at a linked physical address: the segment's file
  // bytes, zeros past them; false outside every loadable segment.
  bool original(std::uint64_t phys, std::size_t n, unsigned char *out) const
  {
    for (Segment const &s : segments)
    {
      // The whole range must fit in one segment. With paddr 0x1000 and memsz 0x100, 16 bytes at
      // 0x10f0 are accepted and 16 at 0x10f1 are not.
      if (s.type != pt_load || phys < s.paddr || phys - s.paddr + n > s.memsz)
        continue;
      for (std::size_t i = 0; i < n; ++i)
      {
        std::uint64_t in_segment = phys - s.paddr + i;
        // Bytes from filesz up to memsz are zero when an ELF segment is loaded. The second test
        // gives zeros too where a header claims more bytes than the file has.
        bool in_file = in_segment < s.filesz && s.offset + in_segment < bytes.size();
        out[i] = in_file ? bytes[s.offset + in_segment] : 0;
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

  // Compares n with the room left rather than adding it to address, since the sum could wrap: 2
  // bytes at the highest 64-bit address would seem to end at 1.
  bool holds(std::uint64_t address, std::uint64_t n) const
  { return address <= _memory.size() && n <= _memory.size() - address; }

  template <typename T>
  std::optional<T> load(std::uint64_t address) const
  {
    if (!holds(address, sizeof(T)))
      return std::nullopt;
    return Le::load<T>(_memory.at(address));
  }

  // The NUL-terminated text at address, at most `max` bytes of it, for a
  // terminal: a record may hold anything, so unprintable bytes show as \xNN.
  std::string text(std::uint64_t address, std::size_t max = 4096) const
  {
    std::string s;
    // The range is checked again for each byte, so text without a NUL stops at `max` or at the end
    // of the RAM, and an address outside it gives an empty string.
    while (s.size() < max && holds(address + s.size(), 1) && *_memory.at(address + s.size()))
      s += static_cast<char>(*_memory.at(address + s.size()));
    return printable(s);
  }

  // Does no range check of its own; callers establish the range with holds() first.
  unsigned char const *at(std::uint64_t address) const { return _memory.at(address); }

private:
  Sim_memory const &_memory;
};

// Returns the page's address in RAM, after relocation, or nothing when no page matches.
std::optional<std::uint64_t> find_info_page(Kernel_file const &k, Ram const &ram,
                                            std::uint64_t offset, unsigned node)
{
  if (Segment const *s = k.segment_of_type(pt_kernel_info))
  {
    std::uint64_t start = s->paddr + offset;
    // Pages lie 4096 bytes apart and are told apart by their node byte. With paddr 0x40001000 and
    // offset 0x200000, the first is at 0x40201000 and the next at 0x40202000. A load outside the
    // RAM gives nullopt, which equals no node.
    for (std::uint64_t at = 0; at + K::fixed_size <= s->memsz; at += page)
      if (ram.load<std::uint8_t>(start + at + K::node) == node)
        return start + at;
    // Once the segment exists its answer is final; the search by magic below is only for kernels
    // without it.
    return std::nullopt;
  }
  // Without the program header: the first page-aligned magic in a loaded segment.
  for (Segment const &s : k.segments)
  {
    if (s.type != pt_load)
      continue;
    std::uint64_t first = s.paddr + offset;
    // Alignment is applied to the moved address: a segment now starting at 0x40200800 is searched
    // from 0x40201000. The bound keeps all four bytes of the magic inside the segment.
    for (std::uint64_t at = round_up(first, page); at + 4 <= first + s.memsz; at += page)
      if (ram.load<std::uint32_t>(at) == K::magic_value)
        return at;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> find_options(Kernel_file const &k, Ram const &ram,
                                          std::uint64_t offset, std::uint64_t info_page,
                                          unsigned node)
{
  if (Segment const *s = k.segment_of_type(pt_kernel_options))
  {
    std::uint64_t start = s->paddr + offset;
    // Unlike the info pages, these records follow each other directly, one every O::size bytes.
    for (std::uint64_t at = 0; at + O::size <= s->memsz; at += O::size)
      if (ram.load<std::uint32_t>(start + at + O::node) == node)
        return start + at;
    return std::nullopt;
  }
  // Without the segment, the record is taken to start on the first page boundary after the info
  // page's fixed part: 0x40202000 for a page at 0x40201000 whose fixed part fills at most 4096
  // bytes. Nothing is read here; print_options checks the range.
  return round_up(info_page + K::fixed_size, page);
}

const char *descriptor_type_name(std::uint64_t type)
{
  switch (type)
  {
  case Memory_descriptor::Conventional: return "conventional";
  case Memory_descriptor::Reserved: return "reserved";
  case Memory_descriptor::Dedicated: return "dedicated";
  case Memory_descriptor::Info: return "info";
  case Memory_descriptor::Bootloader: return "bootloader";
  case Memory_descriptor::Arch: return "arch";
  default: return "unknown";
  }
}

// The bootstrapper writes neither a count nor an end mark: its descriptors
// are the slots, from the first on, that no longer hold the file's bytes.
void print_descriptors(std::FILE *out, Kernel_file const &k, Ram const &ram,
                       std::uint64_t offset, std::uint64_t info_page)
{
  // The value counts from the start of the info page. Dereferencing is allowed because
  // print_handover has checked that the whole page lies in the RAM.
  std::uint32_t first = *ram.load<std::uint32_t>(info_page + K::descriptor_offset);
  std::fprintf(out, "  memory descriptors at offset %#x:\n", first);
  unsigned count = 0;
  for (std::uint64_t at = info_page + first; at + sizeof(Memory_descriptor) <= info_page + page;
       at += sizeof(Memory_descriptor), ++count)
  {
    unsigned char file[sizeof(Memory_descriptor)];
    // The file knows only linked addresses, so the offset is taken off again: the slot at
    // 0x40201400 is compared with the file's bytes for 0x40001400 when the offset is 0x200000.
    // Equal bytes mean an unwritten slot and end the list, as does a slot outside the loadable
    // segments.
    if (!k.original(at - offset, sizeof file, file) ||
        !std::memcmp(file, ram.at(at), sizeof file))
      break;
    Memory_descriptor d = Le::load<Memory_descriptor>(ram.at(at));
    std::fprintf(out, "    [0x%012llx, 0x%012llx] %-12s sub %llu%s\n", ull(d.start()), ull(d.end()),
                 descriptor_type_name(d.type()), ull(d.sub_type()), d.flag() ? " flag" : "");
  }
  if (!count)
    std::fprintf(out, "    none\n");
}

void print_info_page(std::FILE *out, Kernel_file const &k, Ram const &ram, std::uint64_t offset,
                     std::uint64_t at)
{
  std::fprintf(out, "Kernel info page at %#llx\n", ull(at));
  std::fprintf(out, "  node %u, version %#x\n", *ram.load<std::uint8_t>(at + K::node),
               *ram.load<std::uint32_t>(at + K::version));
  std::fprintf(out, "  root pager entry %#llx\n",
               ull(*ram.load<std::uint64_t>(at + K::root_pager_entry)));
  std::fprintf(out, "  root task entry %#llx\n",
               ull(*ram.load<std::uint64_t>(at + K::root_task_entry)));
  std::fprintf(out, "  module information block %#llx\n",
               ull(*ram.load<std::uint64_t>(at + K::user_pointer)));
  // At most 15 bytes are read, even if no NUL follows the name.
  std::fprintf(out, "  platform name \"%s\"\n", ram.text(at + K::platform_name, 15).c_str());
  print_descriptors(out, k, ram, offset, at);
}

// A record's kind by the name zqimage gives it; other flags as they are.
std::string record_kind(std::uint64_t flags)
{
  // Compared at full 64-bit width before the cast, so flags such as 0x100000001 are not cut down
  // to 1 and shown as a known kind.
  if (flags <= Mod_info::Root_task)
    return kind_name(static_cast<unsigned>(flags));
  char text[32];
  std::snprintf(text, sizeof text, "flags %#llx", ull(flags));
  return text;
}

void print_module_block(std::FILE *out, Ram const &ram, std::uint64_t at)
{
  if (!at)
  {
    std::fprintf(out, "Module information block: none\n");
    return;
  }
  auto count = ram.load<std::uint32_t>(at + offsetof(zqutil_zqmod_info, mods_count));
  auto records = ram.load<std::uint64_t>(at + offsetof(zqutil_zqmod_info, mods_addr));
  // Either field outside the RAM makes the block unreadable; the records are checked one by one
  // below.
  if (!count || !records)
  {
    std::fprintf(out, "Module information block at %#llx: outside the simulated RAM\n", ull(at));
    return;
  }
  std::fprintf(out, "Module information block at %#llx: %u records at %#llx\n", ull(at), *count,
               ull(*records));
  for (std::uint32_t i = 0; i < *count; ++i)
  {
    std::uint64_t r = *records + sizeof(zqutil_zqmod) * i;
    // The count comes from the RAM and may be anything, so the first record that does not fit ends
    // the listing instead of printing a line for each one claimed.
    if (!ram.holds(r, sizeof(zqutil_zqmod)))
    {
      std::fprintf(out, "  %3u outside the simulated RAM\n", i);
      return;
    }
    zqutil_zqmod m = Le::load<zqutil_zqmod>(ram.at(r));
    std::fprintf(out, "  %3u %-9s [%#llx, %#llx) \"%s\"\n", i, record_kind(m.flags).c_str(),
                 ull(m.start), ull(m.end), ram.text(m.cmdline).c_str());
  }
}

void print_options(std::FILE *out, Ram const &ram, std::uint64_t at)
{
  // One check covers the whole record, which is why the loads below are dereferenced without a
  // test.
  if (!ram.holds(at, O::size))
  {
    std::fprintf(out, "Kernel options at %#llx: outside the simulated RAM\n", ull(at));
    return;
  }
  auto u32 = [&](std::size_t field) { return *ram.load<std::uint32_t>(at + field); };
  std::fprintf(out, "Kernel options at %#llx\n", ull(at));
  std::fprintf(out, "  magic %#x, version %u, node %u\n", u32(O::magic), u32(O::version),
               u32(O::node));
  std::uint32_t const flags = u32(O::flags);
  std::fprintf(out, "  flags %#x\n", flags);
  // A value field means something only when its flag says the kernel's
  // command line gave it; otherwise it holds what the kernel image holds.
  auto value = [&](const char *name, std::uint32_t flag, std::size_t field) {
    if (flags & flag)
      std::fprintf(out, "  %s %u\n", name, u32(field));
    else
      std::fprintf(out, "  %s not given\n", name);
  };
  value("kmemsize", O::flag_kmemsize, O::kmemsize);
  value("tbuf entries", O::flag_tbuf_entries, O::tbuf_entries);
  value("out buf", O::flag_out_buf, O::out_buf);
  std::fprintf(out, "  serial: clock %u, baud %u, irq %u, register shift %u, access %u, base %#llx\n",
               u32(O::uart_clock), u32(O::uart_baud), *ram.load<std::uint16_t>(at + O::uart_irq),
               *ram.load<std::uint8_t>(at + O::uart_reg_shift),
               *ram.load<std::uint8_t>(at + O::uart_access),
               ull(*ram.load<std::uint64_t>(at + O::uart_base)));
  std::fprintf(out, "  cpu release address %#llx\n",
               ull(*ram.load<std::uint64_t>(at + O::cpu_release_address)));
  if (flags & O::flag_kdx_cmd)
    std::fprintf(out, "  kdx command \"%s\"\n", ram.text(at + O::kdx_cmd, O::kdx_cmd_max).c_str());
  else
    std::fprintf(out, "  kdx command not given\n");
}

}

void print_handover(std::FILE *out, Sim_memory const &memory,
                    std::vector<std::uint8_t> const &kernel_elf, std::uint64_t entry,
                    unsigned first_node, unsigned node_count)
{
  Kernel_file kernel(kernel_elf);
  Ram ram(memory);
  // Unsigned on purpose of the sums that use it: entry 0x40201000 against a linked 0x40001000
  // gives 0x200000, and for a kernel moved down the difference wraps, then wraps back when added
  // to a linked address.
  std::uint64_t offset = entry - kernel.entry;   // how far the kernel was moved
  std::fprintf(out, "Kernel entry %#llx (relocation offset %#llx)\n", ull(entry), ull(offset));

  for (unsigned node = first_node; node < first_node + node_count; ++node)
  {
    std::optional<std::uint64_t> info_page = find_info_page(kernel, ram, offset, node);
    // The whole page must lie in the RAM, because print_info_page and print_descriptors read it
    // without further checks. A node without one is reported and the loop goes on to the next.
    if (!info_page || !ram.holds(*info_page, page))
    {
      std::fprintf(out, "Node %u: no kernel info page\n", node);
      continue;
    }
    print_info_page(out, kernel, ram, offset, *info_page);
    if (node == first_node)   // one block for all nodes
      print_module_block(out, ram, *ram.load<std::uint64_t>(*info_page + K::user_pointer));
    std::optional<std::uint64_t> options = find_options(kernel, ram, offset, *info_page, node);
    if (options)
      print_options(out, ram, *options);
    else
      std::fprintf(out, "Node %u: no kernel options record\n", node);
  }
}
