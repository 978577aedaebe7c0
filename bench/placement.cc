// Module placement and ELF loading in process, over the simulator's memory:
// 512 MiB of modules, the kernel, root pager and root task among them, moved
// from where the firmware loaded the image to behind the module address, then
// the three images loaded, in warm memory; against one memmove of the bytes
// they copied, and against the very same copies done as bare memmoves (what
// the code adds to its copies). The link wraps memmove and memcpy
// (bench/benchmarks.cmake), so every copy into the board's RAM is seen: the
// bytes copied over the bytes that must move, and what placement copies when
// the modules already lie in place.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "modules/boot_modules.h"
#include "modules/elf.h"
#include "test/support/elf_builder.h"
#include "test/support/module_rig.h"
#include "memory/region.h"

extern "C" {
void *__real_memmove(void *dest, const void *src, std::size_t n);
void *__real_memcpy(void *dest, const void *src, std::size_t n);
}

namespace {

// One copy into the board's RAM.
struct Copy
{
  void *dest;
  const void *src;
  std::size_t n;
};

// Copies into the simulated RAM are the board's; the region lists' own
// shifts are not counted. Recorded while `copies` is set.
Sim_memory const *board_memory = nullptr;
std::uint64_t bytes_copied = 0;
std::vector<Copy> *copies = nullptr;

void count(void *dest, const void *src, std::size_t n)
{
  if (!board_memory || !board_memory->address_of(dest))
    return;
  bytes_copied += n;
  if (copies)
    copies->push_back(Copy{dest, src, n});
}

}

extern "C" {
void *__wrap_memmove(void *dest, const void *src, std::size_t n)
{
  count(dest, src, n);
  return __real_memmove(dest, src, n);
}

void *__wrap_memcpy(void *dest, const void *src, std::size_t n)
{
  count(dest, src, n);
  return __real_memcpy(dest, src, n);
}
}

namespace {

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t modules_size = 512 * mib;
constexpr std::uint64_t ram_size = 3ull << 30;
constexpr std::uint64_t image_start = 0x40000000; // where the firmware left the image
constexpr std::uint64_t mod_addr = 0x1100000;
constexpr int repetitions = 15;

// An ELF image with one loadable segment of `file` bytes and a bss of `bss`.
struct Boot_image
{
  unsigned kind;
  const char *name;
  Region::Type type;
  std::uint64_t min_align;
  std::uint64_t phys, file, bss;
};

const Boot_image boot_images[] = {
  {Mod_info::Kernel, "rom/ombrel", Region::Kern, 0x200000, 0x90000000, 32 * mib, 64 * 1024},
  {Mod_info::Root_pager, "rom/anchor", Region::Anchor, 0, 0x93000000, 1 * mib + 300, 4096},
  {Mod_info::Root_task, "rom/roottask", Region::Root, 0, 0x94000000, 64 * mib + 5000, 16 * 1024},
};
constexpr unsigned boot_image_count = sizeof boot_images / sizeof boot_images[0];
// The data modules fill the rest, none of them ending on a page boundary.
constexpr std::uint64_t data_module_size = 16 * mib + 777;

// Its segment's bytes follow the headers; the segment's address lies at
// the same place within its page, as a linker arranges it.
std::vector<std::uint8_t> elf_file(Boot_image const &b)
{
  std::uint64_t phys = b.phys + built_phdr(1);
  Elf_spec e;
  e.entry = phys;
  e.segments.push_back({1, 7, phys, 0, pattern_bytes(b.file, 3), b.file + b.bss, 0x1000});
  return build_elf(e);
}

// The packed image in the simulated RAM, put back as packed before each run.
class Boot_layout
{
public:
  Boot_layout()
  {
    ram.init(ram_storage, ram_list_capacity, "RAM");
    ram.add(Region(0, ram_size - 1, ".ram", Region::Ram));

    Pack_input in;
    std::uint64_t packed = 0;
    for (Boot_image const &b : boot_images)
      {
        in.modules.push_back(module_spec(b.kind, b.name, elf_file(b)));
        packed += in.modules.back().contents.size();
      }
    for (unsigned i = 0; packed < modules_size; ++i)
      {
        std::uint64_t size = std::min(data_module_size, modules_size - packed);
        in.modules.push_back(
          module_spec(Mod_info::Ordinary, "data" + std::to_string(i),
                      std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i))));
        packed += size;
      }
    rig.pack(in, true, image_start);

    std::uint64_t end = mod_info_end;
    for (unsigned i = 0; i < module_count(); ++i)
      end = std::max(end, rig.module(i).end);
    snapshot.assign(rig.memory.at(image_start), rig.memory.at(end));
  }

  unsigned module_count() const { return rig.board.module_count(); }

  // The modules and their entries where the firmware left them, the image's
  // regions and the boot images' segments reserved again.
  void reset()
  {
    std::memcpy(rig.memory.at(image_start), snapshot.data(), snapshot.size());
    regions.init(regions_storage, regions_list_capacity, "regions");
    rig.reserve_image();
    for (unsigned i = 0; i < boot_image_count; ++i)
      scan_elf_module(rig.module(i), boot_images[i].type, &offsets[i], 0, boot_images[i].min_align);
    rig.console.uart.clear();
  }

  // What the boot does from placement to the last image loaded.
  void place_and_load(std::uint64_t address)
  {
    move_modules_behind(rig.board, address);
    mark_placed_modules();
    regions.merge_adjacent();
    for (unsigned i = 0; i < boot_image_count; ++i)
      load_elf_module(rig.module(i), boot_images[i].name, offsets[i]);
  }

  std::uint64_t lowest_module_start() const
  {
    std::uint64_t lowest = ~0ull;
    for (unsigned i = 0; i < module_count(); ++i)
      lowest = std::min(lowest, rig.module(i).start);
    return lowest;
  }

  Module_rig rig;
  std::vector<std::uint8_t> snapshot;
  std::uint64_t offsets[boot_image_count] = {};
};

// What one boot copies: the copies themselves and the bytes that must move
// (every module whose place changes, then every segment's file bytes).
struct Traced_boot
{
  std::vector<Copy> copies;
  std::uint64_t copied = 0;
  std::uint64_t must_move = 0;
};

Traced_boot trace(Boot_layout &layout)
{
  Traced_boot t;
  layout.reset();
  std::vector<std::uint64_t> before;
  for (unsigned i = 0; i < layout.module_count(); ++i)
    before.push_back(layout.rig.module(i).start);

  bytes_copied = 0;
  copies = &t.copies;
  layout.place_and_load(mod_addr);
  copies = nullptr;
  t.copied = bytes_copied;

  for (unsigned i = 0; i < layout.module_count(); ++i)
    if (layout.rig.module(i).start != before[i])
      t.must_move += layout.rig.module(i).size();
  for (Boot_image const &b : boot_images)
    t.must_move += b.file;
  return t;
}

// What placement copies when the modules already lie at the module address.
std::uint64_t copied_in_place(Boot_layout &layout)
{
  layout.reset();
  bytes_copied = 0;
  move_modules_behind(layout.rig.board, layout.lowest_module_start());
  return bytes_copied;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The console table without colours, and the median of each benchmark's
// repetitions kept for the ratios.
class Keeping_reporter : public benchmark::ConsoleReporter
{
public:
  Keeping_reporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(std::vector<Run> const &runs) override
  {
    for (Run const &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> median; // milliseconds
};

// Each run starts from the image as the firmware left it (not timed), then
// times `work`, in milliseconds; several repetitions of which the median
// counts. The repetitions of all benchmarks are interleaved (main), so that
// a busy moment of the machine does not fall on one of them only.
template <typename Work> void measure(const char *name, Boot_layout &layout, Work work)
{
  benchmark::RegisterBenchmark(name,
                               [&layout, work](benchmark::State &state) {
                                 for (auto _ : state)
                                   {
                                     layout.reset();
                                     auto start = std::chrono::steady_clock::now();
                                     work();
                                     benchmark::ClobberMemory();
                                     state.SetIterationTime(seconds_since(start));
                                   }
                               })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);
}

void run(Boot_layout &layout)
{
  board_memory = &layout.rig.memory;
  Traced_boot boot = trace(layout);
  std::uint64_t in_place = copied_in_place(layout);

  // The one memmove reads past the packed image: those pages get bytes of
  // their own, or every read there would hit the host's one shared zero page.
  auto *from = layout.rig.memory.at(image_start);
  auto *to = layout.rig.memory.at(mod_addr);
  std::memset(from + layout.snapshot.size(), 0x5a, boot.copied - layout.snapshot.size());
  measure("placement_and_loading", layout, [&layout] { layout.place_and_load(mod_addr); });
  measure("one_memmove", layout, [from, to, &boot] { std::memmove(to, from, boot.copied); });
  measure("the_same_copies", layout, [&boot] {
    for (Copy const &c : boot.copies)
      std::memmove(c.dest, c.src, c.n);
  });

  Keeping_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double placing = reporter.median["placement_and_loading"];
  double one = reporter.median["one_memmove"];
  double same = reporter.median["the_same_copies"];
  std::printf(
    "\n%u modules, %.1f MiB in all (3 ELF images of %.1f MiB among them), moved from %#lx "
    "to %#lx, the images loaded; warm memory, median of %d repetitions:\n",
    layout.module_count(), double(modules_size) / mib,
    double(boot_images[0].file + boot_images[1].file + boot_images[2].file) / mib,
    static_cast<unsigned long>(image_start), static_cast<unsigned long>(mod_addr), repetitions);
  std::printf("  placement + loading %.1f ms / one memmove of the %.1f MiB copied %.1f ms = %.2fx "
              "(goal at most 1.10x: %s)\n",
              placing, double(boot.copied) / mib, one, placing / one,
              placing / one <= 1.10 ? "met" : "NOT met");
  std::printf("  placement + loading / the same %zu copies as bare memmoves %.1f ms = %.2fx\n",
              boot.copies.size(), same, placing / same);
  std::printf("  bytes copied / bytes that must move: %lu / %lu = %.4f (goal 1.00)\n",
              static_cast<unsigned long>(boot.copied), static_cast<unsigned long>(boot.must_move),
              double(boot.copied) / double(boot.must_move));
  std::printf("  modules already in place: %lu bytes copied by placement (goal 0)\n",
              static_cast<unsigned long>(in_place));
}

}

int main(int argc, char **argv)
{
  std::vector<char *> args(argv, argv + argc);
  char interleaved[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleaved);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  Boot_layout layout;
  try
    {
      run(layout);
    }
  catch (Board_reset const &)
    {
      std::fprintf(stderr, "the boot stopped:\n%s", layout.rig.console.out().c_str());
      return 1;
    }
  benchmark::Shutdown();
  return 0;
}
