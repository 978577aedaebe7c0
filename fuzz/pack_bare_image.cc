// Packing onto any file given as the bare bootstrapper: the PE reader either
// refuses it with a Host_error, or the packed image, in its file size and in
// the SizeOfImage it asks the firmware for, is no larger than the bare file
// and the bare image's SizeOfImage together, plus the module area, a page and
// the largest alignment (64 KiB). More is a finding: a damaged header that
// makes the builder write gigabytes. Of the output only its headers are kept,
// so an image of any size costs nothing.
#include <cstdlib>
#include "formats/le.h"
#include "fuzz/fuzz_support.h"
#include "hostlib/pe_image.h"

namespace {

void require(bool promise)
{
  if (!promise)
    std::abort();
}

// Checks that every write lies inside the size set first; keeps the write
// at offset 0, the headers.
class Headers_only : public Image_sink
{
public:
  void set_size(std::uint64_t size) override
  {
    require(!sized);
    sized = true;
    image_size = size;
  }
  void write_at(std::uint64_t offset, Bytes_view bytes) override
  {
    require(sized && offset <= image_size && bytes.size() <= image_size - offset);
    if (offset == 0)
      head = bytes.copy();
  }

  bool sized = false;
  std::uint64_t image_size = 0;
  Bytes head;
};

Pack_input small_modules()
{
  Pack_input in;
  in.bootstrap_cmdline = "-modaddr 0x2000000";
  in.modules.push_back({1, "kernel", "kernel -nokdx", Bytes(100, 0x4b), {}, {}, {}});
  in.modules.push_back({0, "rom/config", "rom/config", Bytes(5000, 0x63), "0-3", {}, {}});
  return in;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static Pack_input const input = small_modules();
  Bytes_view bare(data, size);
  Headers_only out;
  try
    {
      pack_image(bare, input, out);
    }
  catch (Host_error const &)
    {
      return 0; // refused
    }
  Pe_image pe = read_pe(bare); // it packed, so its headers read
  std::uint64_t bound
    = size + std::uint64_t(pe.size_of_image) + lay_out_module_area(input, 0).size + 4096 + 0x10000;
  require(out.image_size <= bound);
  require(out.head.size() >= pe.size_of_image_at + 4);
  require(Le::load<std::uint32_t>(out.head.data() + pe.size_of_image_at) <= bound);
  return 0;
}
