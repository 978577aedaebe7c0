// A whole boot on the simulated Raspberry Pi 5 with any bytes as the device
// tree the firmware hands over, and the sound test payloads.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static Bytes const image = Fuzz::pack(
    Fuzz::payload_input(Fuzz::test_kernel(), Fuzz::test_root_pager(), Fuzz::test_root_task()));
  Fuzz::boot(Board_model::Rpi5, image, Bytes(data, data + size));
  return 0;
}
