// What a device tree says about memory and processors: the RAM banks, the
// areas firmware keeps for itself, the tree's own extent, and the address
// where spin-table processors wait to be released.
#include "dt/dt.h"

#include <cstring>

extern "C" {
#include <libfdt.h>
}

#include "memory/region.h"

namespace {

// Calls take(address, size) for every "reg" entry of node that translates to
// a root address; entries that do not are passed over.
template <typename Take>
void for_each_reg_entry(Dt::Node const &node, Dt::Node const &bus, Take take)
{
  Dt::Array_prop<2> reg;
  if (!node.reg_prop(bus, &reg))
    return;

  for (unsigned i = 0; i < reg.elements(); ++i)
    {
      std::uint64_t address, size;
      if (bus.reg_address(reg, i, &address, &size))
        take(address, size);
    }
}

// Trees commonly describe one bank in several memory nodes; a bank that is
// already known is not added twice.
void add_ram_bank(Region const &bank)
{
  for (Region const &known : ram)
    if (known.type() == bank.type() && known.overlaps(bank))
      return;
  ram.add(bank);
}

// "device_type" is "memory", compared as libfdt compares property values:
// the same length, the NUL included, and the same bytes.
bool is_memory_node(const void *fdt, int offset)
{
  static constexpr char memory[] = "memory";
  int len = 0;
  const void *type = fdt_getprop(fdt, offset, "device_type", &len);
  return type && len == sizeof memory && std::memcmp(type, memory, sizeof memory) == 0;
}

// Every node in tree order, the way libfdt's search by property value meets
// them, but in one walk that carries each node's path along: a node's parent
// and the buses above it are known, where a lookup would walk the tree from
// its start once per memory node.
void add_memory_nodes(Dt const &dt)
{
  const void *fdt = dt.fdt();
  Dt::Path path;
  int depth = -1;
  for (int n = fdt_next_node(fdt, -1, &depth); n >= 0 && depth >= 0;
       n = fdt_next_node(fdt, n, &depth))
    {
      path.enter(fdt, n, depth);
      if (!is_memory_node(fdt, n))
        continue;
      Dt::Node const node = path.node();
      if (!node.is_enabled())
        continue;

      for_each_reg_entry(node, node.parent(), [](std::uint64_t address, std::uint64_t size) {
        add_ram_bank(Region::start_size(address, size, ".ram", Region::Ram));
      });
    }
}

void add_reserved_areas(Dt const &dt)
{
  Dt::Node const found = dt.node_by_path("/reserved-memory");
  if (!found.is_valid())
    return;

  // The node lies right below the root: with that path its children's
  // addresses are translated without a lookup of its parent for each.
  const void *fdt = dt.fdt();
  Dt::Path path;
  path.enter(fdt, 0, 0);
  path.enter(fdt, found.offset(), 1);
  Dt::Node const rm = path.node();
  for (int c = fdt_first_subnode(fdt, rm.offset()); c >= 0; c = fdt_next_subnode(fdt, c))
    {
      Dt::Node child(fdt, c);
      if (!child.is_enabled())
        continue;

      // The name points into the tree, which stays reserved for good.
      const char *name = fdt_get_name(fdt, c, nullptr);
      if (!name)
        name = ".reserved";

      for_each_reg_entry(child, rm, [name](std::uint64_t address, std::uint64_t size) {
        regions.add(Region::start_size(address, size, name, Region::Arch));
      });
    }
}

// The header's memory reservation block: ranges the firmware keeps, such as
// the spin-table page of the Pi 3 and 4 trees. It is this boot's addition to
// what the tree reserves, so it adds no way to stop: an entry that runs past
// the top of the address space ends there, what of an entry a region already
// holds is passed over, and what the boot puts at a fixed place later (the
// loaded image, an image's linked segments) takes its part back
// (Region_list::cut_out_named). libfdt keeps every lookup inside the tree;
// the block ends at its first entry of size 0.
void add_reservation_block(Dt const &dt)
{
  const void *fdt = dt.fdt();
  int const count = fdt_num_mem_rsv(fdt);
  for (int i = 0; i < count; ++i)
    {
      std::uint64_t address, size;
      if (fdt_get_mem_rsv(fdt, i, &address, &size) == 0)
        {
          // Firmware often names an area both here and under
          // "/reserved-memory" (or the block holds the tree itself): what is
          // already reserved is passed over.
          std::uint64_t const last = size - 1 > ~0ull - address ? ~0ull : address + (size - 1);
          regions.add_uncovered(Region(address, last, memreserve_region_name, Region::Arch));
        }
    }
}

}

void Dt::add_dt_memory() const
{
  add_memory_nodes(*this);
  add_reserved_areas(*this);
  reserve_tree();
  add_reservation_block(*this);
}

Region Dt::tree_region() const
{
  return Region::start_size(address(), total_size(), ".dtb", Region::Root);
}

void Dt::reserve_tree() const { regions.add(tree_region()); }

void Dt::keep_tree() const
{
  if (valid() && !regions.first_containing(tree_region()))
    reserve_tree();
}

std::uint64_t Dt::find_cpu_release_address() const
{
  Node cpus = node_by_path("/cpus");
  if (!cpus.is_valid())
    return no_release_address;

  std::uint64_t release = no_release_address;
  for (int c = fdt_first_subnode(_fdt, cpus.offset()); c >= 0; c = fdt_next_subnode(_fdt, c))
    {
      Node cpu(_fdt, c);
      const char *type = cpu.string_prop("device_type");
      if (!type || std::strcmp(type, "cpu"))
        continue;

      // Processors after the first one that is not on the spin table are
      // started some other way; none of their addresses matter.
      if (!cpu.has_string("enable-method", "spin-table"))
        break;

      std::uint32_t cells;
      const std::uint32_t *p = cpu.cells_prop("cpu-release-addr", &cells);
      bool differs = release != no_release_address;
      if (p)
        {
          std::uint64_t value = read_cells(p, cells);
          if (release == no_release_address)
            release = value;
          differs = value != release;
        }
      if (differs)
        cpu.msg("Sorry: Target uses core-specific CPU release addresses, "
                "but only one currently supported.\n");
    }
  return release;
}
