// A whole boot with a fuzzed kernel, root pager and root task: parts 0, 1
// and 2 of the input (see fuzz_support.h), packed behind the bootstrapper
// with the kernel's usual command line. An empty or missing part is replaced
// by the sound test payload, so each file can be fuzzed alone.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static Bytes const sound[]
    = {Fuzz::test_kernel(), Fuzz::test_root_pager(), Fuzz::test_root_task()};
  std::vector<Bytes> parts = Fuzz::split_parts(data, size);
  parts.resize(3);
  for (unsigned i = 0; i < 3; ++i)
    if (parts[i].empty())
      parts[i] = sound[i];
  try
    {
      Fuzz::boot(Board_model::Rpi3, Fuzz::pack(Fuzz::payload_input(parts[0], parts[1], parts[2])));
    }
  catch (Host_error const &)
    {}
  return 0;
}
