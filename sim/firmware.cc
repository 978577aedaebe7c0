// The firmware's RAM, tree and loader, as the simulated boards model them.
#include "sim/firmware.h"

#include <algorithm>
#include <cstring>
#include <libfdt.h>
#include "hostlib/host_io.h"
#include "hostlib/packer.h"

extern "C" {
#include <efi.h>
}

namespace {

// What each firmware's loader does, as measured (firmware.h).
struct Firmware_loading
{
  Firmware firmware;
  const char *name;
  // The Pi 5 has no figure of its own: firmware_area_size tests only for Rpi3, so pi4_area serves
  // both the Pi 4 and the Pi 5.
  std::uint64_t pi3_area, pi4_area; // below the end of the first RAM bank
  bool reads_file_below_area;       // the file's pages first, the image below them
  bool runs_on_pi5;                 // a build of it starts on the Pi 5
};

// The order of the rows matters. simulated_default_firmware takes the first row that suits the
// board, simulated_firmwares lists them as they stand, and loading_of falls back to the first.
const Firmware_loading loadings[] = {
  {Firmware::U_boot_2023_01, "u-boot-2023.01", 0x14c5000, 0x14e3000, false, false},
  {Firmware::U_boot_2025_01, "u-boot-2025.01", 0x1507000, 0x1510000, true, true},
};

Firmware_loading const &loading_of(Firmware firmware)
{
  for (Firmware_loading const &l : loadings)
    if (l.firmware == firmware)
      return l;
  // A Firmware value without a row gets the first row's figures instead of an error, so a new
  // enumerator needs its row in the table.
  return loadings[0];
}

// What the firmware keeps right after the tree it hands over (U-Boot 2023.01).
constexpr std::uint64_t pi3_after_tree = 0x2000;
constexpr std::uint64_t pi4_after_tree = 0xf000;
constexpr std::uint64_t page = 4096;

// Rounds up to a page boundary: 0x31e00 becomes 0x32000, and 0x32000 stays as it is. The mask
// works only because page is a power of two.
std::uint64_t page_up(std::uint64_t v) { return (v + page - 1) & ~(page - 1); }

// Joins n big-endian cells, the most significant first: the cells 0x1 and 0x80000000 give
// 0x180000000. No cells give 0; callers keep n to at most 2, which is what 64 bits can hold.
std::uint64_t cells(const fdt32_t *p, int n)
{
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = v << 32 | fdt32_to_cpu(p[i]);
  return v;
}

bool is_tree(std::vector<std::uint8_t> const &tree)
{
  // Bytes after the tree are accepted, but a header that claims more bytes than the vector holds
  // makes it no tree.
  return tree.size() >= 8 && fdt_check_header(tree.data()) == 0
         && fdt_totalsize(tree.data()) <= tree.size();
}

// Each memory node (device_type "memory") of the root with its reg ranges.
template <typename Take> void for_each_memory_node(const void *fdt, Take take)
{
  int address_cells = fdt_address_cells(fdt, 0), size_cells = fdt_size_cells(fdt, 0);
  // libfdt reports a bad cell count as a negative number, which is turned away here together with
  // counts too wide for 64 bits. Zero size cells pass: such ranges simply come out with size 0.
  if (address_cells < 1 || address_cells > 2 || size_cells < 0 || size_cells > 2)
    return;
  int per_range = address_cells + size_cells;
  int node;
  fdt_for_each_subnode(node, fdt, 0)
  {
    const char *type = static_cast<const char *>(fdt_getprop(fdt, node, "device_type", nullptr));
    if (!type || std::strcmp(type, "memory"))
      continue;
    int len = 0;
    auto reg = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, "reg", &len));
    std::vector<Ram_range> ranges;
    // An incomplete range at the end of reg is dropped: with two address cells and one size cell,
    // a reg of 28 bytes gives two ranges of 12 bytes and the last 4 are ignored. A missing reg
    // gives no ranges.
    for (int i = 0; reg && per_range && (i + 1) * per_range * 4 <= len; ++i)
      {
        const fdt32_t *r = reg + i * per_range;
        std::uint64_t start = cells(r, address_cells);
        std::uint64_t size = cells(r + address_cells, size_cells);
        ranges.push_back({start, start + size});
      }
    // Called for a memory node without ranges too; tree_memory_unfilled relies on that.
    take(ranges);
  }
}

// The node's reg as the ranges in the root's cells. (libfdt's
// fdt_appendprop_addrrange refuses every range at 0 with one address cell.)
int set_reg(void *fdt, int node, std::vector<Ram_range> const &ranges)
{
  int address_cells = fdt_address_cells(fdt, 0), size_cells = fdt_size_cells(fdt, 0);
  // Stricter than the reading side: without a size cell there would be nowhere to store a range's
  // length.
  if (address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2)
    return -FDT_ERR_BADNCELLS;
  std::vector<fdt32_t> reg;
  // Appends the value as n cells, high cell first, and tells whether it fitted: 0x100000000 in one
  // cell would be stored as 0, so it returns false.
  auto put = [&](std::uint64_t value, int n) {
    for (int shift = 32 * (n - 1); shift >= 0; shift -= 32)
      reg.push_back(cpu_to_fdt32(static_cast<std::uint32_t>(value >> shift)));
    return n == 2 || value <= 0xffffffffull;
  };
  for (Ram_range const &r : ranges)
    if (!put(r.start, address_cells) || !put(r.end - r.start, size_cells))
      return -FDT_ERR_BADVALUE;
  // Reached only when every range fitted, so a range that is refused leaves the node's old reg
  // alone.
  return fdt_setprop(fdt, node, "reg", reg.data(), static_cast<int>(sizeof reg[0] * reg.size()));
}

}

// The names are also the keys card_firmware looks up in the board catalogue, so the two must
// agree.
const char *board_name(Board_model model)
{
  switch (model)
    {
    case Board_model::Rpi3: return "rpi3";
    case Board_model::Rpi4: return "rpi4";
    case Board_model::Rpi5: return "rpi5";
    }
  return "";
}

bool board_model_of(std::string const &name, Board_model *model)
{
  // Compares with board_name's own strings, so both directions stay in step, but a new model must
  // be added to this list. *model is left alone when nothing matches.
  for (Board_model m : {Board_model::Rpi3, Board_model::Rpi4, Board_model::Rpi5})
    if (name == board_name(m))
      {
        *model = m;
        return true;
      }
  return false;
}

std::vector<std::uint8_t> read_tree_file(std::string const &path)
{
  std::vector<std::uint8_t> tree = read_file(path, "device tree");
  std::string const named = "device tree '" + path + "'";
  if (tree.empty())
    throw Host_error{named + " is empty"};
  // The magic takes four bytes, so the size is tested first; a file of one to three bytes is
  // returned unchanged like any other file without the magic.
  if (tree.size() < 4 || fdt_magic(tree.data()) != FDT_MAGIC)
    return tree;
  // The total size read next is in bytes 4 to 7 of the header.
  if (tree.size() < 8)
    throw Host_error{named + " is truncated: it ends inside the header"};
  std::uint32_t const total = fdt_totalsize(tree.data());
  if (total > tree.size())
    throw Host_error{named + " is truncated: its header gives " + std::to_string(total)
                     + " bytes, the file holds " + std::to_string(tree.size())};
  return tree;
}

std::vector<Ram_range> tree_ram(std::vector<std::uint8_t> const &tree)
{
  std::vector<Ram_range> ram;
  if (!is_tree(tree))
    return ram;
  for_each_memory_node(tree.data(), [&](std::vector<Ram_range> const &ranges) {
    for (Ram_range const &r : ranges)
      if (r.end > r.start)
        ram.push_back(r);
  });
  // Nodes and ranges may come in any order in the tree. Sorting puts the lowest bank first;
  // overlapping or adjoining ranges are not merged.
  std::sort(ram.begin(), ram.end(),
            [](Ram_range const &a, Ram_range const &b) { return a.start < b.start; });
  return ram;
}

bool tree_memory_unfilled(std::vector<std::uint8_t> const &tree)
{
  bool unfilled = false;
  if (is_tree(tree))
    for_each_memory_node(tree.data(), [&](std::vector<Ram_range> const &ranges) {
      // One such node is enough. all_of is true for an empty list, so a memory node without a
      // usable reg counts as unfilled, while one range with a size makes its node filled.
      unfilled |= std::all_of(ranges.begin(), ranges.end(),
                              [](Ram_range const &r) { return r.end == r.start; });
    });
  return unfilled;
}

void fill_tree_memory(std::vector<std::uint8_t> &tree, std::vector<Ram_range> const &ranges)
{
  if (!is_tree(tree))
    throw Host_error{"not a device tree"};
  std::uint64_t const base = ranges.empty() ? 0 : ranges.front().start;
  // Room for a new node and its properties.
  std::vector<std::uint8_t> grown(fdt_totalsize(tree.data()) + 256 + 16 * ranges.size());
  // Copies the tree into the larger buffer so that libfdt can insert into it. The 16 bytes per
  // range are the most one can take: two address cells and two size cells.
  int err = fdt_open_into(tree.data(), grown.data(), static_cast<int>(grown.size()));
  void *fdt = grown.data();
  // The length 7 includes the terminating NUL, which is part of the property's value. An error
  // from the copy is carried on in node, so the steps below are skipped.
  int node = err ? err : fdt_node_offset_by_prop_value(fdt, -1, "device_type", "memory", 7);
  if (node == -FDT_ERR_NOTFOUND)
    {
      char name[32];
      std::snprintf(name, sizeof name, "memory@%llx", static_cast<unsigned long long>(base));
      node = fdt_add_subnode(fdt, 0, name);
      if (node >= 0)
        err = fdt_setprop_string(fdt, node, "device_type", "memory");
    }
  if (node < 0)
    err = node;
  if (!err)
    err = set_reg(fdt, node, ranges);
  // Packing squeezes out the spare room and lowers the total size, to which the vector is then
  // cut.
  if (!err)
    err = fdt_pack(fdt);
  if (err)
    throw Host_error{std::string("cannot fill in the memory node: ") + fdt_strerror(err)};
  grown.resize(fdt_totalsize(fdt));
  // The caller's tree is replaced only here, so it is unchanged when anything above throws.
  tree = std::move(grown);
}

const char *firmware_name(Firmware firmware) { return loading_of(firmware).name; }

bool firmware_by_name(std::string const &name, Firmware *firmware)
{
  for (Firmware_loading const &l : loadings)
    if (name == l.name)
      {
        *firmware = l.firmware;
        return true;
      }
  return false;
}

Firmware simulated_default_firmware(Board_model model)
{
  // The Pi 3 and 4 get the first row, the Pi 5 the first one marked runs_on_pi5, which is
  // u-boot-2025.01.
  for (Firmware_loading const &l : loadings)
    if (model != Board_model::Rpi5 || l.runs_on_pi5)
      return l.firmware;
  return loadings[0].firmware;
}

Firmware card_firmware(Board_model model, Board_catalogue const &catalogue)
{
  std::string const &name = catalogue.family(board_name(model)).default_firmware;
  Firmware firmware;
  // The catalogue holds plain text, so it can name a firmware that has no row in loadings; that
  // ends in an error rather than in another firmware's figures.
  if (!firmware_by_name(name, &firmware))
    throw Host_error{"the default firmware '" + name + "' of the board catalogue's "
                          + board_name(model) + " is none the simulated boards know"};
  return firmware;
}

std::vector<Firmware> simulated_firmwares()
{
  std::vector<Firmware> all;
  for (Firmware_loading const &l : loadings)
    all.push_back(l.firmware);
  return all;
}

std::string simulated_firmware_names()
{
  std::vector<Firmware> const all = simulated_firmwares();
  std::string names;
  // The separator goes before each name but the first: " or " before the last, a comma before the
  // others, so three names would read "a, b or c".
  for (std::size_t i = 0; i < all.size(); ++i)
    names += std::string(i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + firmware_name(all[i]);
  return names;
}

std::uint64_t firmware_area_size(Firmware firmware, Board_model model)
{
  Firmware_loading const &l = loading_of(firmware);
  return model == Board_model::Rpi3 ? l.pi3_area : l.pi4_area;
}

bool loader_reads_file_first(Firmware firmware)
{
  return loading_of(firmware).reads_file_below_area;
}

std::uint64_t firmware_area_start(Firmware firmware, Board_model model, Ram_range const &first_bank)
{
  std::uint64_t size = first_bank.end - first_bank.start;
  // The area is cut to the bank's size, so a small bank is all area and the start never falls
  // below it. For a bank from 0 to 0x3c000000, U-Boot 2023.01 on the Pi 3 gives 0x3c000000 -
  // 0x14c5000 = 0x3ab3b000.
  return first_bank.end - std::min(firmware_area_size(firmware, model), size);
}

std::vector<Firmware_map_entry> firmware_memory_map(Board_model model, Ram_range const &first_bank,
                                                    std::uint64_t area_start,
                                                    Ram_range const &image, Ram_range const &tree)
{
  std::vector<Firmware_map_entry> used;
  if (model != Board_model::Rpi5)
    {
      used.push_back({EfiReservedMemoryType, {first_bank.start, first_bank.start + page}});
      std::uint64_t after = model == Board_model::Rpi3 ? pi3_after_tree : pi4_after_tree;
      // On the Pi 3, a tree from 0x7f00000 to 0x7f0a123 is listed up to 0x7f0b000 + 0x2000 =
      // 0x7f0d000.
      if (tree.end > tree.start)
        used.push_back({EfiBootServicesData, {tree.start, page_up(tree.end) + after}});
    }
  else if (tree.end > tree.start)
    used.push_back({EfiBootServicesData, {tree.start, page_up(tree.end)}});
  used.push_back({EfiLoaderCode, {image.start, page_up(image.end)}});
  used.push_back({EfiBootServicesData, {area_start, first_bank.end}});
  // The sweep below walks upwards once and needs the ranges by ascending start.
  std::sort(used.begin(), used.end(), [](Firmware_map_entry const &a, Firmware_map_entry const &b) {
    return a.range.start < b.range.start;
  });

  // Conventional memory in between; ranges clipped to the bank, none empty.
  std::vector<Firmware_map_entry> map;
  // Everything below `at` is already described. Where ranges overlap, the earlier one keeps the
  // shared part and the later one starts at `at`.
  std::uint64_t at = first_bank.start;
  for (Firmware_map_entry e : used)
    {
      e.range.start = std::max(e.range.start, at);
      e.range.end = std::min(e.range.end, first_bank.end);
      // Nothing is left of a range that lies outside the bank or wholly under earlier ones.
      if (e.range.end <= e.range.start)
        continue;
      if (e.range.start > at)
        map.push_back({EfiConventionalMemory, {at, e.range.start}});
      map.push_back(e);
      at = e.range.end;
    }
  if (at < first_bank.end)
    map.push_back({EfiConventionalMemory, {at, first_bank.end}});
  return map;
}

std::uint64_t file_pages_below(Firmware firmware, std::uint64_t file_size)
{
  // For a file of 0x31e00 bytes under U-Boot 2025.01 this is 0x32000, which on the Pi 3 puts the
  // image's end at 0x3aaf9000 - 0x32000 = 0x3aac7000.
  return loader_reads_file_first(firmware) ? page_up(file_size) : 0;
}
