// Read-only device-tree access: header check, node messages, string and cell
// properties, "reg" decoding and bus address translation through "ranges".
#include "dt/dt.h"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libfdt.h>
}

#include "console/panic.h"
#include "console/stdio.h"
#include "memory/phys.h"

namespace {

// Where the table checks live, as their reports name them.
constexpr const char *dt_source = "pkg/bootstrap/server/src/dt";

template <unsigned N>
constexpr const char *array_get_signature
  = N == 2 ? "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
             "[with T = long long unsigned int; unsigned int N = 2]"
           : "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
             "[with T = long long unsigned int; unsigned int N = 3]";

// The node's property `name` as a table whose columns take the given
// numbers of cells; no data when the node has no such property.
template <unsigned N>
Dt::Array_prop<N> table_prop(Dt::Node const &node, const char *name,
                             const std::uint32_t (&column_cells)[N])
{
  Dt::Array_prop<N> table;
  table.data = node.cells_prop(name, &table.num_cells);
  for (unsigned c = 0; c < N; ++c)
    {
      table.column_cells[c] = column_cells[c];
      table.cells_per_elem += column_cells[c];
    }
  return table;
}

// libfdt steps from tag to tag trusting each property's length field. A
// length of 0xfffffff4 or more wraps the step back into the property itself:
// every walk passing it then reads the property's own bytes as tags and hands
// out its length as a negative count, and at 0xfffffff4 never moves on at
// all. The header check does not look at the structure; this walk over it
// finds such a property before any lookup trips over it.
bool property_lengths_sound(const void *fdt)
{
  int offset = 0;
  for (;;)
    {
      int next;
      std::uint32_t tag = fdt_next_tag(fdt, offset, &next);
      if (tag == FDT_END)
        return true;
      int len;
      if (tag == FDT_PROP && fdt_get_property_by_offset(fdt, offset, &len) && len < 0)
        return false;
      offset = next;
    }
}

// A table holds whole elements only; a table without columns holds none.
template <unsigned N> bool whole_elements(Dt::Array_prop<N> const &table)
{
  return table.cells_per_elem != 0 && table.num_cells % table.cells_per_elem == 0;
}

}

void Dt::init(std::uint64_t address)
{
  if (!address)
    return;

  _fdt = Phys::ptr(address);
  // libfdt's header check reads the whole header before it compares the
  // total size with it: a tree shorter than its own header is refused first.
  int r = fdt_magic(_fdt) == FDT_MAGIC && fdt_totalsize(_fdt) < sizeof(fdt_header)
            ? -FDT_ERR_TRUNCATED
            : fdt_check_header(_fdt);
  if (r == 0 && !property_lengths_sound(_fdt))
    r = -FDT_ERR_BADSTRUCTURE;
  if (r < 0)
    {
      _fdt = nullptr;
      msg("FDT sanity check failed: %s (%d)\n", fdt_strerror(r), r);
    }
}

void Dt::require() const
{
  if (!valid())
    panic("This platform needs a device tree, please provide one.");
}

Dt::Node Dt::node_by_path(const char *path) const
{
  return Node(_fdt, fdt_path_offset(_fdt, path));
}

std::uint64_t Dt::address() const { return _fdt ? Phys::addr(_fdt) : 0; }

std::uint32_t Dt::total_size() const { return _fdt ? fdt_totalsize(_fdt) : 0; }

void Dt::msg(const char *format, ...)
{
  Stdio::printf("DT: ");
  std::va_list args;
  va_start(args, format);
  Stdio::vprintf(format, args);
  va_end(args);
}

unsigned long long Dt::read_cells(const std::uint32_t *data, unsigned n)
{
  unsigned long long v = 0;
  for (unsigned i = 0; i < n; ++i)
    v = (v << 32) | fdt32_to_cpu(data[i]);

  if (4ul * n > sizeof(v))
    msg("Cell size %zu larger than provided storage type %zu!\n", static_cast<std::size_t>(4ul * n),
        sizeof(v));
  return v;
}

template <unsigned N>
unsigned long long Dt::Array_prop<N>::get(unsigned element, unsigned cell) const
{
  check(cell < N, "cell < N", Assert_site{dt_source, 68, array_get_signature<N>});
  check(element < elements(), "element < elements()",
        Assert_site{dt_source, 69, array_get_signature<N>});

  unsigned index = element * cells_per_elem;
  for (unsigned c = 0; c < cell; ++c)
    index += column_cells[c];
  return read_cells(data + index, column_cells[cell]);
}

template struct Dt::Array_prop<2>;
template struct Dt::Array_prop<3>;

void Dt::Node::msg(const char *format, ...) const
{
  const char *name = _off == 0 ? "/" : fdt_get_name(_fdt, _off, nullptr);
  if (name)
    Stdio::printf("DT[%s]: ", name);
  else
    Stdio::printf("DT[@%d]: ", _off);

  std::va_list args;
  va_start(args, format);
  Stdio::vprintf(format, args);
  va_end(args);
}

const char *Dt::Node::string_prop(const char *name) const
{
  int len = 0;
  auto p = static_cast<const char *>(
    fdt_getprop_namelen(_fdt, _off, name, static_cast<int>(std::strlen(name)), &len));
  if (!p)
    return nullptr;
  if (std::memchr(p, 0, static_cast<std::size_t>(len)))
    return p;

  msg("Property '%s' does not hold a valid string.", name);
  return nullptr;
}

bool Dt::Node::is_enabled() const
{
  const char *status = string_prop("status");
  return !status || !std::strcmp(status, "ok") || !std::strcmp(status, "okay");
}

bool Dt::Node::has_string(const char *name, const char *text) const
{
  return fdt_stringlist_search(_fdt, _off, name, text) >= 0;
}

bool Dt::Node::cell_sizes(std::uint32_t *address_cells, std::uint32_t *size_cells) const
{
  // libfdt's negative error codes are refused like counts above 2.
  int a = fdt_address_cells(_fdt, _off);
  int s = fdt_size_cells(_fdt, _off);
  if (static_cast<std::uint32_t>(a) <= 2 && static_cast<std::uint32_t>(s) <= 2)
    {
      *address_cells = static_cast<std::uint32_t>(a);
      *size_cells = static_cast<std::uint32_t>(s);
      return true;
    }

  msg("Unsupported value for address/size cells: %d/%d\n", a, s);
  return false;
}

const std::uint32_t *Dt::Node::cells_prop(const char *name, std::uint32_t *num_cells) const
{
  int len = 0;
  auto p = static_cast<const std::uint32_t *>(
    fdt_getprop_namelen(_fdt, _off, name, static_cast<int>(std::strlen(name)), &len));
  *num_cells = p ? static_cast<std::uint32_t>(len) / 4 : 0;
  return p;
}

bool Dt::Node::reg_prop(Node const &parent, Array_prop<2> *reg) const
{
  if (!parent.is_valid())
    return false;

  std::uint32_t a, s;
  if (!parent.cell_sizes(&a, &s))
    return false;

  *reg = table_prop<2>(*this, "reg", {a, s});
  return reg->data && whole_elements(*reg);
}

bool Dt::Node::translate(std::uint64_t *address, std::uint64_t size) const
{
  // Without a path each level asks libfdt for the bus's parent, a walk from
  // the start of the tree: a hostile nesting would cost its depth times the
  // tree.
  Node bus = *this;
  for (unsigned level = 0; bus._off != 0; ++level) // at the root the address is final
    {
      if (level == max_bus_levels)
        {
          msg("Buses nested deeper than %u levels.\n", max_bus_levels);
          return false;
        }

      std::uint32_t ac, sc;
      if (!bus.cell_sizes(&ac, &sc))
        return false;

      Node up = bus.parent();
      std::uint32_t pac, psc;
      if (!up.cell_sizes(&pac, &psc))
        return false;

      Array_prop<3> ranges = table_prop<3>(bus, "ranges", {ac, pac, sc});
      if (!ranges.data)
        return false; // the bus is not mapped into its parent

      if (!whole_elements(ranges))
        {
          bus.msg("Unexpected ranges property size.\n");
          return false;
        }

      // An empty "ranges" maps the bus one to one and ends the walk here.
      if (ranges.num_cells == 0)
        return true;

      unsigned i = 0;
      for (; i < ranges.elements(); ++i)
        {
          std::uint64_t child = ranges.get(i, 0);
          std::uint64_t parent_address = ranges.get(i, 1);
          std::uint64_t length = ranges.get(i, 2);
          if (child <= *address && *address + size <= child + length)
            {
              *address = parent_address + (*address - child);
              break;
            }
        }
      if (i == ranges.elements())
        return false;
      bus = up;
    }
  return true;
}

bool Dt::Node::reg_address(Array_prop<2> const &reg, unsigned index, std::uint64_t *address,
                           std::uint64_t *size) const
{
  if (index >= reg.elements())
    return false;

  std::uint64_t a = reg.get(index, 0);
  std::uint64_t s = reg.get(index, 1);
  if (!translate(&a, s))
    return false;

  if (address)
    *address = a;
  if (size)
    *size = s;
  return true;
}

Dt::Node Dt::Node::parent() const
{
  // Only while the node still stands on its path: the walk may have moved on.
  if (_path && _path->holds(_depth) && _path->holds(_depth - 1)
      && _path->_offsets[_depth % Path::kept] == _off)
    return _path->at(_depth - 1);
  return Node(_fdt, fdt_parent_offset(_fdt, _off));
}

void Dt::Path::enter(const void *fdt, int offset, int depth)
{
  _fdt = fdt;
  _depth = depth;
  _offsets[depth % kept] = offset;
}
