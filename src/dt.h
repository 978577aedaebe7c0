#pragma once
// Read-only access to a flattened device tree, over libfdt.

#include <cstddef>
#include <cstdint>
#include "region.h"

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
    Node parent() const;

  private:
    const void *_fdt;
    int _off;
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
