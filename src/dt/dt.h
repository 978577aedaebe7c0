#pragma once
// Read-only access to a flattened device tree, over libfdt.

#include <cstddef>
#include <cstdint>
#include "memory/region.h"

class Dt
{
public:
  // A table view of a property: N columns with their own cell counts
  // ("reg": address, size; "ranges": child, parent, length). Cells are
  // big-endian 32-bit words.
  template <unsigned N> struct Array_prop
  {
    const std::uint32_t *data = nullptr;
    std::uint32_t num_cells = 0;
    std::uint32_t column_cells[N] = {}; // cells per column
    std::uint32_t cells_per_elem = 0;

    unsigned elements() const { return cells_per_elem ? num_cells / cells_per_elem : 0; }
    unsigned long long get(unsigned element, unsigned cell) const;
  };

  // Real trees nest a few buses deep; a translation climbs no more than this
  // many bus levels.
  static constexpr unsigned max_bus_levels = 32;

  class Path;

  class Node
  {
  public:
    Node(const void *fdt, int offset) : _fdt(fdt), _off(offset) {}
    int offset() const { return _off; }
    bool is_valid() const { return _off >= 0; }

    void msg(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    const char *string_prop(const char *name) const;
    bool is_enabled() const;
    bool has_string(const char *name, const char *text) const;
    bool cell_sizes(std::uint32_t *address_cells, std::uint32_t *size_cells) const;
    const std::uint32_t *cells_prop(const char *name, std::uint32_t *num_cells) const;
    bool reg_prop(Node const &parent, Array_prop<2> *reg) const;
    // Called on the bus node: maps address up to the root through "ranges".
    bool translate(std::uint64_t *address, std::uint64_t size) const;
    bool reg_address(Array_prop<2> const &reg, unsigned index, std::uint64_t *address,
                     std::uint64_t *size) const;
    // From the node's path when it has one; else libfdt's lookup, a walk
    // over the tree from its start.
    Node parent() const;

  private:
    friend class Path;
    Node(const void *fdt, int offset, Path const *path, int depth)
    : _fdt(fdt), _off(offset), _path(path), _depth(depth)
    {}

    const void *_fdt;
    int _off;
    Path const *_path = nullptr;
    int _depth = 0;
  };

  // The nodes from the root down to the node a walk over the tree entered
  // last, as far up as a translation climbs from it: its parent and the buses
  // above it are known without a lookup, so that a walk over the whole tree
  // costs as much as the tree is long. Nodes handed out by node() ask their
  // path for their parents while the walk stays below them.
  class Path
  {
  public:
    // The walk entered the node at offset, depth levels below the root (0).
    void enter(const void *fdt, int offset, int depth);
    Node node() const { return at(_depth); }

  private:
    friend class Node;
    // The node itself and its ancestors up to the bus where a translation
    // gives up.
    static constexpr int kept = max_bus_levels + 2;
    bool holds(int depth) const { return depth >= 0 && depth <= _depth && _depth - depth < kept; }
    Node at(int depth) const { return Node(_fdt, _offsets[depth % kept], this, depth); }

    const void *_fdt = nullptr;
    int _offsets[kept] = {};
    int _depth = -1;
  };

  void init(std::uint64_t address);
  bool valid() const { return _fdt != nullptr; }
  void require() const;
  Node node_by_path(const char *path) const;
  const void *fdt() const { return _fdt; }
  std::uint64_t address() const;
  std::uint32_t total_size() const;

  static void msg(const char *format, ...) __attribute__((format(printf, 1, 2)));
  static unsigned long long read_cells(const std::uint32_t *data, unsigned n);

  // The RAM banks into the RAM list; the areas firmware keeps (the
  // "/reserved-memory" children, then what of the header's reservation
  // block is not yet reserved) and the tree itself into the regions list.
  void add_dt_memory() const;
  // The tree's own extent as the ".dtb" region, and adding it to the regions list.
  Region tree_region() const;
  void reserve_tree() const;
  // The same unless a region holds the tree already.
  void keep_tree() const;
  // The release address shared by the spin-table processors, or
  // no_release_address.
  static constexpr std::uint64_t no_release_address = ~0ull;
  std::uint64_t find_cpu_release_address() const;

private:
  const void *_fdt = nullptr;
};
