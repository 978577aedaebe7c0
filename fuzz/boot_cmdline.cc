// A whole boot with a fuzzed bootstrapper command line (part 0) and kernel
// command line (part 1) over the sound test payloads.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static Bytes const kernel = Fuzz::test_kernel(), pager = Fuzz::test_root_pager(),
                     task = Fuzz::test_root_task();
  std::vector<Bytes> parts = Fuzz::split_parts(data, size);
  parts.resize(2);
  try
    {
      Fuzz::boot(Board_model::Rpi3,
                 Fuzz::pack(Fuzz::payload_input(kernel, pager, task, Fuzz::text_of(parts[0]),
                                                Fuzz::text_of(parts[1]))));
    }
  catch (Host_error const &)
    {}
  return 0;
}
