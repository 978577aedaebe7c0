// The ELF checks over any file: whatever the reader hands out for a file it
// accepts lies inside the file and describes memory that does not wrap.
#include <cstdlib>
#include "formats/elf.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  Elf_file elf;
  if (elf.read(data, size))
    return 0;
  elf.entry();
  elf.for_each_segment([size](Segment_info const &seg) {
    if (seg.occupies_memory())
      if (seg.file_offset > size || seg.file_size > size - seg.file_offset
          || seg.file_size > seg.mem_size || seg.mem_size - 1 > ~0ull - seg.phys)
        std::abort();
    return 0;
  });
  Segment_info found;
  for (std::uint32_t wanted : {Segment::class_kernel_info, Segment::class_kernel_options})
    if (elf.find_class(wanted, &found) && found.segment_class() != wanted)
      std::abort();
  return 0;
}
