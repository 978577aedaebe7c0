// The memory picture as SVG.
#include "tools/zqsim/svg_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include "zq-bootstrap/kernel_info.h"
#include "formats/module_image.h"
#include "tools/host/packer.h"

namespace {

struct Area
{
  std::uint64_t start, end; // [start, end)
  unsigned column;
  const char *colour;
  std::string label;
};

enum Column : unsigned
{
  ram_column,
  descriptor_column,
  module_column,
  firmware_column
};
const char *const column_titles[] = {"RAM", "memory descriptors", "modules", "firmware"};

constexpr double axis_width = 110, column_width = 200, column_gap = 8, top = 40;
constexpr double body_height = 720;  // what the stretches that hold regions share
constexpr double min_height = 16;    // a region is at least one label high
constexpr double break_height = 26;  // a cut-short empty stretch
constexpr double longest_empty = 60; // drawn to scale up to this height

std::string hex(std::uint64_t v)
{
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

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
    default: return "#d0d0d0";
    }
}

// The record's name: its command line's first word.
std::string first_word(std::string const &cmdline) { return cmdline.substr(0, cmdline.find(' ')); }

std::vector<Area> areas_of(Sim_board const &board, std::optional<Handover> const &handover)
{
  std::vector<Area> areas;
  for (Ram_range const &r : board.firmware_ram())
    areas.push_back({r.start, r.end, ram_column, "#eef3f8", "RAM"});
  Ram_range image = board.image_range(), tree = board.tree_range();
  areas.push_back({image.start, image.end, firmware_column, "#b0b0b0", "image as loaded"});
  if (tree.end > tree.start)
    areas.push_back({tree.start, tree.end, firmware_column, "#c8a27a", "device tree"});
  if (!handover)
    return areas;

  for (Handover_node const &n : handover->nodes)
    if (n.info_page)
      {
        for (Handover_descriptor const &d : n.info_page->descriptors)
          if (d.type != ZQ_MEMORY_CONVENTIONAL && d.end >= d.start)
            areas.push_back(
              {d.start, d.end + 1, descriptor_column, descriptor_colour(d.type),
               std::string(descriptor_type_name(d.type)) + " " + std::to_string(d.sub_type)});
        break; // the first node's page; the others describe the same RAM
      }
  if (handover->module_block && handover->module_block->in_ram)
    {
      Handover_module_block const &b = *handover->module_block;
      std::uint64_t records_end = b.records + sizeof(zqutil_zqmod) * b.count;
      bool records_follow = b.records >= b.address && b.records - b.address <= 0x1000;
      areas.push_back({b.address,
                       records_follow ? records_end : b.address + sizeof(zqutil_zqmod_info),
                       module_column, "#9d8fd9", "module list"});
      for (Handover_module const &m : b.modules)
        {
          if (m.end <= m.start)
            continue;
          std::string name = first_word(m.cmdline);
          const char *colour = "#7cc7e0"; // an ordinary module
          if (m.flags == Mod_info::Kernel)
            colour = "#e8837e";
          else if (m.flags == Mod_info::Root_pager)
            colour = "#f3b35e";
          else if (m.flags == Mod_info::Root_task)
            colour = "#7dc47d";
          else if (name == ".fdt")
            colour = "#c8a27a";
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
    double y_bottom, height;
    bool cut;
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
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    auto holds_region = [&](std::uint64_t s, std::uint64_t e) {
      return std::any_of(areas.begin(), areas.end(), [&](Area const &a) {
        return a.column != ram_column && a.start < e && s < a.end;
      });
    };
    double held = 0;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      if (holds_region(bounds[i], bounds[i + 1]))
        held += static_cast<double>(bounds[i + 1] - bounds[i]);
    double scale = body_height / std::max(held, 1.0);

    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      {
        std::uint64_t s = bounds[i], e = bounds[i + 1];
        double h = static_cast<double>(e - s) * scale;
        bool cut = false;
        if (holds_region(s, e))
          h = std::max(h, min_height);
        else if (h > longest_empty)
          {
            h = break_height;
            cut = true;
          }
        stretches.push_back({s, e, height, h, cut});
        height += h;
      }
  }

  // The picture's y of an address (low addresses at the bottom).
  double y(std::uint64_t address) const
  {
    for (Stretch const &s : stretches)
      if (address <= s.end)
        {
          double f
            = s.end > s.start ? static_cast<double>(address - s.start) / (s.end - s.start) : 0;
          return top + height - (s.y_bottom + f * s.height);
        }
    return top;
  }
};

std::string svg_of(std::vector<Area> const &areas)
{
  Axis axis(areas);
  double width = axis_width + 4 * (column_width + column_gap);
  double height = top + axis.height + 20;
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
    << "\" viewBox=\"0 0 " << width << ' ' << height
    << "\" font-family=\"monospace\" font-size=\"11\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  auto column_x = [](unsigned c) { return axis_width + c * (column_width + column_gap); };
  for (unsigned c = 0; c < 4; ++c)
    o << "<text x=\"" << column_x(c) << "\" y=\"" << top - 12 << "\" font-weight=\"bold\">"
      << column_titles[c] << "</text>\n";

  for (Area const &a : areas)
    {
      double y0 = axis.y(a.end), y1 = axis.y(a.start);
      o << "<g><title>" << escaped(a.label) << " [" << hex(a.start) << ", " << hex(a.end)
        << ")</title><rect x=\"" << column_x(a.column) << "\" y=\"" << y0 << "\" width=\""
        << column_width << "\" height=\"" << std::max(y1 - y0, 1.0) << "\" fill=\"" << a.colour
        << "\" stroke=\"#404040\" stroke-width=\"0.5\"/>";
      if (a.column != ram_column)
        o << "<text x=\"" << column_x(a.column) + 4 << "\" y=\"" << std::min(y0 + 12, y1 - 3)
          << "\">" << escaped(a.label) << "</text>";
      o << "</g>\n";
    }

  // Addresses on the axis where there is room; breaks across every column.
  double last_label = -100;
  for (Axis::Stretch const &s : axis.stretches)
    {
      for (std::uint64_t address : {s.start, s.end})
        {
          double y = axis.y(address);
          if (std::abs(y - last_label) < 12)
            continue;
          o << "<text x=\"4\" y=\"" << y + 4 << "\">" << hex(address) << "</text>"
            << "<line x1=\"" << axis_width - 8 << "\" y1=\"" << y << "\" x2=\"" << axis_width - 2
            << "\" y2=\"" << y << "\" stroke=\"black\"/>\n";
          last_label = y;
        }
      if (s.cut)
        {
          double y = axis.y(s.start) - s.height / 2;
          o << "<g><path d=\"M" << axis_width - 8 << ' ' << y + 3;
          for (double x = axis_width - 8; x < width; x += 12)
            o << " L" << x + 6 << ' ' << y - 3 << " L" << x + 12 << ' ' << y + 3;
          o << "\" fill=\"none\" stroke=\"#606060\"/><text x=\"" << column_x(3) + 4 << "\" y=\""
            << y - 5 << "\" fill=\"#606060\">" << hex(s.end - s.start)
            << " bytes cut short</text></g>\n";
        }
    }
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
  out.close();
  if (!out)
    throw Pack_error{"cannot write '" + path + "': " + std::strerror(errno)};
}
