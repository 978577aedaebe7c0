// Device-tree access and discovery over any bytes handed over as a tree: the
// header check, every node's properties, "reg" tables and their translation,
// the release address, and the memory discovery of the boot (whose panics
// end the run as on the board).
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libfdt.h>
}

#include "console/stdio.h"
#include "dt/dt.h"
#include "fuzz/fuzz_support.h"
#include "memory/phys.h"
#include "memory/region.h"
#include "sim/sim_cpu.h"

namespace {

void walk_nodes(Dt const &dt)
{
  const void *fdt = dt.fdt();
  int depth = 0;
  for (int n = 0; n >= 0; n = fdt_next_node(fdt, n, &depth))
    {
      Dt::Node node(fdt, n);
      node.is_enabled();
      node.has_string("compatible", "brcm,bcm2712");
      std::uint32_t a, s, cells;
      node.cell_sizes(&a, &s);
      node.cells_prop("reg", &cells);
      Dt::Node bus = node.parent();
      Dt::Array_prop<2> reg;
      if (node.reg_prop(bus, &reg))
        for (unsigned i = 0; i < reg.elements() && i < 16; ++i)
          {
            std::uint64_t address, size;
            bus.reg_address(reg, i, &address, &size);
          }
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  // No simulated RAM: physical addresses are host addresses here, so the
  // sanitizer sees every byte read. A panic ends as the processor's halt.
  static Sim_cpu processor;
  // The tree as the firmware would hand it over: as many bytes as its header
  // says it has (the input, zero-padded or cut), 8-aligned as the boot
  // requires; a read past them is a finding. Only the magic and the total
  // size themselves are read whatever the tree holds.
  constexpr std::size_t largest = 16u << 20;
  std::size_t room = 8;
  if (size >= 8)
    {
      room = fdt_totalsize(data);
      if (room > largest)
        return 0;
      room = room < 8 ? 8 : room;
    }
  std::unique_ptr<std::uint8_t[]> tree(new std::uint8_t[room]());
  std::memcpy(tree.get(), data, size < room ? size : room);

  Dt dt;
  dt.init(Phys::addr(tree.get()));
  if (dt.valid())
    {
      walk_nodes(dt);
      dt.find_cpu_release_address();
      ram.init(ram_storage, ram_list_capacity, "RAM");
      regions.init(regions_storage, regions_list_capacity, "regions");
      try
        {
          dt.add_dt_memory();
        }
      catch (Halted const &)
        {}
    }
  Stdio::reset();
  return 0;
}
