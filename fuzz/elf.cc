// The ELF checks over any file: whatever walk_segments hands out for a file
// it accepts lies inside the file and describes memory that does not wrap.
#include <cstdlib>
#include <memory>
#include "modules/elf.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::uint64_t file_at = 0x100000;
constexpr std::uint64_t ram_size = 32ull << 20;

struct Walk
{
  std::uint64_t file_size;
};

int check_segment(void *context, Module_ref const &, Segment_info const &seg)
{
  auto *walk = static_cast<Walk *>(context);
  if ((seg.kind & Segment::loaded_bit) && seg.mem_size > 0)
    if (seg.file_offset > walk->file_size || seg.file_size > walk->file_size - seg.file_offset
        || seg.file_size > seg.mem_size || seg.mem_size - 1 > ~0ull - seg.phys)
      std::abort();
  return 0;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static std::unique_ptr<Sim_memory> ram;
  if (!ram)
    {
      ram = std::make_unique<Sim_memory>(ram_size);
      ram->install();
    }
  if (size > ram_size - file_at)
    return 0;
  ram->write(file_at, data, size);
  Module_ref file{file_at, file_at + size, "fuzz", nullptr, nullptr};

  Walk walk{size};
  const char *error;
  std::uint64_t entry;
  walk_segments(file, check_segment, &walk, &error, &entry);
  for (std::uint32_t wanted : {Segment::class_kernel_info, Segment::class_kernel_options})
    {
      Class_search search{wanted << Segment::class_shift};
      walk_segments(file, find_segment_of_class, &search, &error, nullptr);
    }
  return 0;
}
