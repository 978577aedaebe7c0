// A whole boot on the simulated Raspberry Pi 3 of any file as the packed
// image: seeds are real packed images, so the mutations are images with bytes
// changed. Every ending the board knows (hand-over, reset, halt, a touch of
// memory the board lacks) is fine; a crash, a sanitizer report or a hang is a
// finding.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  Fuzz::boot(Board_model::Rpi3, Bytes(data, data + size));
  return 0;
}
