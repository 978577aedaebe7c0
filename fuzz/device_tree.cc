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

#include "dt.h"
#include "fuzz_support.h"
#include "phys.h"
#include "region.h"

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
  static Sim_memory memory(1 << 20);
  // Exactly the input's bytes, 8-aligned as the boot requires: a read past
  // its end is a finding. Only the magic and the total size, which say how
  // far the tree reaches, are read whatever follows: a shorter input is
  // padded to them.
  std::size_t const room = size < 8 ? 8 : size;
  std::unique_ptr<std::uint8_t[]> tree(new std::uint8_t[room]());
  std::memcpy(tree.get(), data, size);

  Sim_board board(Sim_board_config{}, memory);
  board.run([&] {
    static Dt dt;
    dt = Dt();
    dt.init(Phys::addr(tree.get()));
    if (!dt.valid())
      return;
    walk_nodes(dt);
    dt.find_cpu_release_address();
    ram.init(ram_storage, ram_list_capacity, "RAM");
    regions.init(regions_storage, regions_list_capacity, "regions");
    dt.add_dt_memory();
  });
  return 0;
}
