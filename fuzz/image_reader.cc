// The image builder's reader over any file: it either reads an image back or
// refuses it with a Host_error; the digest check runs over what it read.
#include "fuzz/fuzz_support.h"
#include "hostlib/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  try
    {
      Packed_image image = read_packed_image(Bytes(data, data + size));
      verify_digests(image);
    }
  catch (Host_error const &)
    {}
  return 0;
}
