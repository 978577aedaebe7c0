// The memory picture as SVG.
#include "tools/zqsim/svg_output.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include "zq-bootstrap/kernel_info.h"
#include "formats/module_image.h"
#include "hostlib/packer.h"
#include "hostlib/hex.h"

extern "C" {
#include <efi.h>
}

namespace {

// Draws the board's memory as an SVG picture: four columns beside one shared address axis.
// areas_of() collects half-open address ranges from the board and the hand-over, each with its
// column, colour and label. Axis cuts the address space at their boundaries and gives the
// stretches logarithmic heights, and svg_of() places each area through Axis::y() before it adds
// addresses and legend. The order of the areas matters: within a column later ones are painted
// over earlier ones. write_svg_file() has the whole text ready before it opens the file.
struct Area
{
  std::uint64_t start, end; // [start, end)
  unsigned column;
  const char *colour;
  std::string label;
};

// The values are both the index into column_titles and the column's place from the left. A new
// column goes before column_count and needs its title at the same position.
enum Column : unsigned
{
  ram_column,
  descriptor_column,
  module_column,
  firmware_column,
  column_count
};
const char *const column_titles[] = {"RAM", "memory descriptors", "modules", "firmware"};

constexpr double axis_width = 110, column_width = 200, column_gap = 8, top = 40;
constexpr double legend_width = 400;
// Heights grow with the logarithm of the size, so that a page and a GiB both
// stay readable on every board: a stretch of one page (or less) is one label
// high if it holds a region and a sliver if it does not; each doubling adds
// the same height.
constexpr double held_height = 16, free_height = 4, per_doubling = 9;

// Labels contain words from module command lines, which may hold characters with a meaning in XML.
// Each input character is replaced once, so the ampersand of an inserted entity is not escaped
// again.
std::string escaped(std::string const &text)
{
  std::string s;
  for (char c : text)
    switch (c)
      {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      default: s += c;
      }
  return s;
}

const char *descriptor_colour(std::uint64_t type)
{
  switch (type)
    {
    case ZQ_MEMORY_RESERVED: return "#e8837e";
    case ZQ_MEMORY_DEDICATED: return "#c9a0dc";
    case ZQ_MEMORY_INFO: return "#ffd966";
    case ZQ_MEMORY_BOOTLOADER: return "#9d8fd9";
    case ZQ_MEMORY_ARCH: return "#a0a0a0";
    // A type without a colour of its own is drawn in this grey and has no line in the legend.
    default: return "#d0d0d0";
    }
}

// What each descriptor type stands for in this system, for labels and the legend.
struct Descriptor_kind
{
  std::uint64_t type;
  const char *what;
};
// The order here is the order of the legend. A type added here also needs a colour in
// descriptor_colour(), or it shares the default grey.
constexpr Descriptor_kind descriptor_kinds[] = {
  {ZQ_MEMORY_CONVENTIONAL, "RAM"},
  {ZQ_MEMORY_RESERVED, "the kernel's segments"},
  {ZQ_MEMORY_DEDICATED, "the root pager's segments"},
  {ZQ_MEMORY_INFO, "information for the kernel"},
  {ZQ_MEMORY_BOOTLOADER, "root task, modules, module list, trees"},
  {ZQ_MEMORY_ARCH, "the board's and the firmware's areas"},
};
const char *const ram_colour = "#eef3f8";

const char *colour_of_descriptor(std::uint64_t type)
{
  // RAM is split off here so that the legend shows the same colour as the RAM column, which uses
  // ram_colour directly.
  return type == ZQ_MEMORY_CONVENTIONAL ? ram_colour : descriptor_colour(type);
}

// A descriptor's label: whose memory it is where one type means one owner.
std::string descriptor_label(Handover_descriptor const &d)
{
  std::string type = descriptor_type_name(d.type);
  if (d.type == ZQ_MEMORY_RESERVED)
    return "kernel (" + type + ")";
  if (d.type == ZQ_MEMORY_DEDICATED)
    return "root pager (" + type + ")";
  // Other types may have several owners, so the sub-type's number is added to tell them apart.
  return type + " " + std::to_string(d.sub_type);
}

// The memory types of the firmware's map that are not free.
const char *efi_memory_name(std::uint32_t type)
{
  // areas_of() filters out free memory and loader code before it asks, so neither has a name here.
  switch (type)
    {
    case EfiReservedMemoryType: return "reserved";
    case EfiLoaderData: return "loader data";
    case EfiBootServicesCode: return "boot services code";
    case EfiBootServicesData: return "boot services data";
    case EfiRuntimeServicesCode: return "runtime code";
    case EfiRuntimeServicesData: return "runtime data";
    case EfiACPIReclaimMemory: return "ACPI tables";
    default: return "in use";
    }
}
const char *const firmware_colour = "#d9c9b0";
const char *const image_colour = "#b0b0b0";
const char *const tree_colour = "#c8a27a";

// The record's name: its command line's first word.
std::string first_word(std::string const &cmdline) { return cmdline.substr(0, cmdline.find(' ')); }

// Works with or without a hand-over: a failed boot still gives the RAM and firmware columns.
// Descriptors name their last byte, so 1 is added to make the half-open end: 0 to 0x3fffffff
// becomes [0, 0x40000000).
std::vector<Area> areas_of(Sim_board const &board, std::optional<Handover> const &handover)
{
  std::vector<Area> areas;
  // RAM: every bank the hand-over gives the kernel (the Pi 4's above the one
  // U-Boot knows among them); without a hand-over the RAM the firmware knows.
  Handover_info_page const *page = nullptr;
  // The first info page found stands for all nodes; the pages of later nodes are not drawn.
  if (handover)
    for (Handover_node const &n : handover->nodes)
      if (n.info_page && !page)
        page = &*n.info_page;
  if (page)
    for (Handover_descriptor const &d : page->descriptors)
      if (d.type == ZQ_MEMORY_CONVENTIONAL && d.end >= d.start)
        areas.push_back({d.start, d.end + 1, ram_column, ram_colour, "RAM"});
  // Only RAM can be in the list at this point, so this also covers an info page without a RAM
  // descriptor.
  if (areas.empty())
    for (Ram_range const &r : board.firmware_ram())
      areas.push_back({r.start, r.end, ram_column, ram_colour, "RAM"});

  // The firmware: what its memory map keeps, the image it loaded, its tree.
  for (Firmware_map_entry const &e : board.firmware_map())
    if (e.type != EfiConventionalMemory && e.type != EfiLoaderCode)
      areas.push_back({e.range.start, e.range.end, firmware_column, firmware_colour,
                       std::string("firmware: ") + efi_memory_name(e.type)});
  // Added after the map's entries on purpose: the image and the tree may lie inside memory the map
  // marks as in use, and they have to be painted on top of it.
  Ram_range image = board.image_range(), tree = board.tree_range();
  areas.push_back({image.start, image.end, firmware_column, image_colour, "image as loaded"});
  if (tree.end > tree.start)
    areas.push_back({tree.start, tree.end, firmware_column, tree_colour, "device tree"});
  // Past this point handover holds a value, since page points into it; the code below dereferences
  // it without another test.
  if (!page)
    return areas;

  for (Handover_descriptor const &d : page->descriptors)
    if (d.type != ZQ_MEMORY_CONVENTIONAL && d.end >= d.start)
      areas.push_back(
        {d.start, d.end + 1, descriptor_column, descriptor_colour(d.type), descriptor_label(d)});
  if (handover->module_block && handover->module_block->in_ram)
    {
      Handover_module_block const &b = *handover->module_block;
      std::uint64_t records_end = b.records + sizeof(zqutil_zqmod) * b.count;
      // The list is drawn as one area only if the records start at most 0x1000 bytes after the
      // block; otherwise just the block is drawn, not the gap up to distant records. The first
      // comparison keeps the unsigned subtraction from wrapping.
      bool records_follow = b.records >= b.address && b.records - b.address <= 0x1000;
      areas.push_back({b.address,
                       records_follow ? records_end : b.address + sizeof(zqutil_zqmod_info),
                       module_column, "#9d8fd9", "module list"});
      for (Handover_module const &m : b.modules)
        {
          // An empty or reversed range has no height to draw and would upset the overlap test in
          // Axis.
          if (m.end <= m.start)
            continue;
          std::string name = first_word(m.cmdline);
          // Kept unless a case below matches. The flags are tested before the name, so ".fdt"
          // matters only for a record that is not a kernel or root module.
          const char *colour = "#7cc7e0"; // an ordinary module
          if (m.flags == Mod_info::Kernel)
            colour = "#e8837e";
          else if (m.flags == Mod_info::Root_pager)
            colour = "#f3b35e";
          else if (m.flags == Mod_info::Root_task)
            colour = "#7dc47d";
          else if (name == ".fdt")
            colour = tree_colour;
          areas.push_back(
            {m.start, m.end, module_column, colour, record_kind(m.flags) + " " + name});
        }
    }
  return areas;
}

// The address axis: stretches between the areas' boundaries, each with its
// height in the picture.
struct Axis
{
  struct Stretch
  {
    std::uint64_t start, end;
    // In picture units from the bottom of the axis upwards; y() turns them round, as SVG counts
    // downwards.
    double y_bottom, height;
  };
  std::vector<Stretch> stretches;
  double height = 0;

  explicit Axis(std::vector<Area> const &areas)
  {
    std::vector<std::uint64_t> bounds;
    for (Area const &a : areas)
      {
        bounds.push_back(a.start);
        bounds.push_back(a.end);
      }
    std::sort(bounds.begin(), bounds.end());
    // Areas often share a boundary; without this step equal neighbours would make stretches of no
    // length that still take up height.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    // RAM does not count as a region here, or nearly all stretches would get the larger height. An
    // area that only touches the stretch at an end does not overlap it.
    auto holds_region = [&](std::uint64_t s, std::uint64_t e) {
      return std::any_of(areas.begin(), areas.end(), [&](Area const &a) {
        return a.column != ram_column && a.start < e && s < a.end;
      });
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      {
        std::uint64_t s = bounds[i], e = bounds[i + 1];
        // Less than a page counts as one, which keeps the logarithm from going negative. One held
        // page is 16 + 9 * 0 = 16 high; a held GiB is 2^18 pages, so 16 + 9 * 18 = 178.
        double pages = std::max(static_cast<double>(e - s) / 4096, 1.0);
        double h
          = (holds_region(s, e) ? held_height : free_height) + per_doubling * std::log2(pages);
        stretches.push_back({s, e, height, h});
        height += h;
      }
  }

  // The picture's y of an address (low addresses at the bottom).
  double y(std::uint64_t address) const
  {
    // Expects an address between the lowest and highest boundary. A shared boundary is found in
    // the lower stretch, whose top is the upper one's bottom, so either would give the same y.
    for (Stretch const &s : stretches)
      if (address <= s.end)
        {
          double f
            = s.end > s.start ? static_cast<double>(address - s.start) / (s.end - s.start) : 0;
          // With a held page at 0 (16 high) and two free pages above it (13 high), 0x2000 is
          // halfway up the second: 40 + 29 - (16 + 6.5) = 46.5.
          return top + height - (s.y_bottom + f * s.height);
        }
    return top;
  }
};

// Every descriptor type, the module kinds and the firmware's areas, with
// their colours.
void draw_legend(std::ostringstream &o, double x, double y)
{
  // Draws at the current y and moves it one row down, so the order of the calls below is the
  // layout.
  auto entry = [&](const char *colour, std::string const &text) {
    o << "<rect x=\"" << x << "\" y=\"" << y - 10 << "\" width=\"14\" height=\"12\" fill=\""
      << colour << "\" stroke=\"#404040\" stroke-width=\"0.5\"/><text x=\"" << x + 20 << "\" y=\""
      << y << "\">" << escaped(text) << "</text>\n";
    y += 18;
  };
  auto heading = [&](const char *text) {
    o << "<text x=\"" << x << "\" y=\"" << y << "\" font-weight=\"bold\">" << text << "</text>\n";
    y += 18;
  };
  heading("memory descriptor types");
  for (Descriptor_kind const &k : descriptor_kinds)
    entry(colour_of_descriptor(k.type),
          std::to_string(k.type) + " " + descriptor_type_name(k.type) + ": " + k.what);
  y += 8;
  heading("modules");
  // These colours repeat the literals in areas_of(); change both together, or the legend no longer
  // matches the picture.
  entry("#e8837e", "kernel");
  entry("#f3b35e", "root pager");
  entry("#7dc47d", "root task");
  entry("#7cc7e0", "module");
  entry(tree_colour, "device tree (.fdt)");
  entry("#9d8fd9", "module list");
  y += 8;
  heading("firmware");
  entry(firmware_colour, "memory its map keeps in use");
  entry(image_colour, "the image it loaded");
  entry(tree_colour, "the tree it hands over");
  y += 8;
  o << "<text x=\"" << x << "\" y=\"" << y << "\" fill=\"#606060\">Not to scale: each doubling "
    << "of a stretch adds</text>\n<text x=\"" << x << "\" y=\"" << y + 14 << "\" fill=\"#606060\">"
    << per_doubling << " units of height.</text>\n";
}

std::string svg_of(std::vector<Area> const &areas)
{
  Axis axis(areas);
  double legend_x = axis_width + column_count * (column_width + column_gap) + 10;
  double width = legend_x + legend_width;
  // The 480 units are a minimum for the legend's sake: a board with few areas has an axis shorter
  // than the legend beside it.
  double height = std::ceil(top + std::max(axis.height, 480.0) + 20);
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
    << "\" viewBox=\"0 0 " << width << ' ' << height
    << "\" font-family=\"monospace\" font-size=\"11\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  auto column_x = [](unsigned c) { return axis_width + c * (column_width + column_gap); };
  for (unsigned c = 0; c < column_count; ++c)
    o << "<text x=\"" << column_x(c) << "\" y=\"" << top - 12 << "\" font-weight=\"bold\">"
      << column_titles[c] << "</text>\n";

  for (Area const &a : areas)
    {
      // The end address has the smaller y, so it gives the rectangle's upper edge.
      double y0 = axis.y(a.end), y1 = axis.y(a.start);
      // The title element is the tooltip with the exact range; the rectangle is at least 1 unit
      // high so that an empty area still shows.
      o << "<g><title>" << escaped(a.label) << " [" << hex(a.start) << ", " << hex(a.end)
        << ")</title><rect x=\"" << column_x(a.column) << "\" y=\"" << y0 << "\" width=\""
        << column_width << "\" height=\"" << std::max(y1 - y0, 1.0) << "\" fill=\"" << a.colour
        << "\" stroke=\"#404040\" stroke-width=\"0.5\"/>";
      // RAM areas get no text of their own, as the other label sits in the column's heading. In an
      // area 16 high the text goes to y0 + 12; in a very low one y1 - 3 keeps it above the lower
      // edge.
      if (a.column != ram_column)
        o << "<text x=\"" << column_x(a.column) + 4 << "\" y=\"" << std::min(y0 + 12, y1 - 3)
          << "\">" << escaped(a.label) << "</text>";
      o << "</g>\n";
    }

  // Addresses on the axis where there is room.
  double last_label = -100;
  for (Axis::Stretch const &s : axis.stretches)
    for (std::uint64_t address : {s.start, s.end})
      {
        double y = axis.y(address);
        // Labels need 12 units between them. This also drops the start of a stretch, which repeats
        // the end of the one below.
        if (std::abs(y - last_label) < 12)
          continue;
        o << "<text x=\"4\" y=\"" << y + 4 << "\">" << hex(address) << "</text>"
          << "<line x1=\"" << axis_width - 8 << "\" y1=\"" << y << "\" x2=\"" << axis_width - 2
          << "\" y2=\"" << y << "\" stroke=\"black\"/>\n";
        last_label = y;
      }
  draw_legend(o, legend_x, top);
  o << "</svg>\n";
  return o.str();
}

}

void write_svg_file(std::string const &path, Sim_board const &board,
                    std::optional<Handover> const &handover)
{
  std::string text = svg_of(areas_of(board, handover));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because buffered text may reach the disk only now and a full disk
  // would otherwise go unnoticed.
  out.close();
  if (!out)
    throw Host_error{"cannot write '" + path + "': " + std::strerror(errno)};
}
