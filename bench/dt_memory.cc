// Device-tree memory discovery (add_dt_memory) over trees of 1,000 to 16,000
// memory nodes that all describe one bank, against one walk over the same
// tree with libfdt's fdt_next_node: what reading every node once costs. Both
// should grow alike with the tree (the fitted complexity, and a ratio of the
// two that stays put); a parent lookup per memory node, a walk from the
// tree's start each time, would make discovery grow with the square.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "dt/dt.h"
#include "memory/phys.h"
#include "memory/region.h"

namespace {

// A tree shaped like a board's: processors, the secure firmware's reserved
// area, then `count` memory nodes with the same "reg".
std::vector<std::uint64_t> tree_of(int count)
{
  std::vector<std::uint64_t> words((4096 + 128 * static_cast<std::size_t>(count)) / 8);
  void *fdt = words.data();
  int const size = static_cast<int>(words.size() * 8);
  std::uint32_t const bank[] = {0, 0, 0, cpu_to_fdt32(0x40000000)};
  std::uint32_t const atf[] = {0, 0, 0, cpu_to_fdt32(0x80000)};
  auto cells = [fdt](int address, int size) {
    fdt_property_u32(fdt, "#address-cells", address);
    fdt_property_u32(fdt, "#size-cells", size);
  };
  fdt_create(fdt, size);
  fdt_finish_reservemap(fdt);
  fdt_begin_node(fdt, "");
  cells(2, 2);
  fdt_begin_node(fdt, "reserved-memory");
  cells(2, 2);
  fdt_property(fdt, "ranges", nullptr, 0);
  fdt_begin_node(fdt, "atf@0");
  fdt_property(fdt, "reg", atf, sizeof atf);
  fdt_end_node(fdt);
  fdt_end_node(fdt);
  fdt_begin_node(fdt, "cpus");
  cells(1, 0);
  fdt_begin_node(fdt, "cpu@0");
  fdt_property_string(fdt, "device_type", "cpu");
  fdt_property_string(fdt, "enable-method", "psci");
  fdt_end_node(fdt);
  fdt_end_node(fdt);
  for (int i = 0; i < count; ++i)
    {
      char name[32];
      std::snprintf(name, sizeof name, "memory@%x", i);
      fdt_begin_node(fdt, name);
      fdt_property_string(fdt, "device_type", "memory");
      fdt_property(fdt, "reg", bank, sizeof bank);
      fdt_end_node(fdt);
    }
  fdt_end_node(fdt);
  if (fdt_finish(fdt) != 0)
    std::abort();
  return words;
}

void discovery(benchmark::State &state)
{
  std::vector<std::uint64_t> tree = tree_of(static_cast<int>(state.range(0)));
  Dt dt;
  dt.init(Phys::addr(tree.data()));
  for (auto _ : state)
    {
      ram.init(ram_storage, ram_list_capacity, "RAM");
      regions.init(regions_storage, regions_list_capacity, "regions");
      dt.add_dt_memory();
      benchmark::DoNotOptimize(ram.count());
    }
  state.SetComplexityN(state.range(0));
}

void one_walk(benchmark::State &state)
{
  std::vector<std::uint64_t> tree = tree_of(static_cast<int>(state.range(0)));
  for (auto _ : state)
    {
      int nodes = 0, depth = -1;
      for (int n = fdt_next_node(tree.data(), -1, &depth); n >= 0 && depth >= 0;
           n = fdt_next_node(tree.data(), n, &depth))
        ++nodes;
      benchmark::DoNotOptimize(nodes);
    }
  state.SetComplexityN(state.range(0));
}

}

BENCHMARK(discovery)->RangeMultiplier(2)->Range(1000, 16000)->Complexity();
BENCHMARK(one_walk)->RangeMultiplier(2)->Range(1000, 16000)->Complexity();
BENCHMARK_MAIN();
