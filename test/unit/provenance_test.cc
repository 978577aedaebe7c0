// Whether a packed image's bootstrapper is a given bare one, byte for
// byte: what packing and signing fill in is set aside, every other byte of
// the bare image and the zeros up to the module area count.
#include <gtest/gtest.h>

#include <string>
#include "formats/le.h"
#include "hostlib/bare_image.h"
#include "hostlib/image_reader.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// "same", "layout", or "N differ from OFFSET".
std::string compared(Bytes const &bare, Bytes const &packed)
{
  Bootstrapper_comparison c = compare_bootstrapper(bare, read_packed_image(packed));
  if (c.layout_differs)
    return "layout";
  if (c.differing)
    return std::to_string(c.differing) + " differ from " + std::to_string(c.first_difference);
  return "same";
}

}

TEST(Provenance, OnlyTheBytesPackingAndSigningFillInMayDiffer)
{
  Bytes bare = make_bare_image();
  Pack_input input;
  input.bootstrap_cmdline = "-wait";
  input.modules.push_back({});
  input.modules.back().kind = 1;
  input.modules.back().name = "kernel";
  input.modules.back().contents = Bytes(100, 0x4b);
  Bytes packed = pack_image(bare, input);
  Pe_image pe = read_pe(packed);
  std::size_t record = find_info_record(pe);
  std::size_t bare_end = bare.size();

  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = packed;
    b[at] = value;
    return b;
  };
  Bytes other_bare = make_bare_image({0x2345, 0x1234, 0x124});
  struct Case
  {
    const char *what;
    Bytes bare, image;
    std::string result;
  } const cases[] = {
    {"as packed", bare, packed, "same"},
    {"the checksum, as signing sets it", bare, with(pe.headers.checksum_at, 0x5a), "same"},
    {"a byte of the text", bare, with(0x1100, 0xff), "1 differ from 4352"},
    {"the record's version", bare, with(record + 0x20, 1),
     "1 differ from " + std::to_string(record + 0x20)},
    {"the gap before the module area", bare, with(bare_end + 5, 1),
     "1 differ from " + std::to_string(bare_end + 5)},
    {"another bootstrapper, its record one byte on", other_bare, packed,
     "43 differ from " + std::to_string(record)},
  };
  for (Case const &c : cases)
    EXPECT_EQ(compared(c.bare, c.image), c.result) << c.what;

  Bytes thirty = packed;
  for (std::size_t i = 0; i < 30; ++i)
    thirty[0x1200 + i] = 0xc3;
  EXPECT_EQ(compared(bare, thirty), "30 differ from 4608");
  Bytes longer_text = make_bare_image({0x3345, 0x1234, 0x123});
  EXPECT_EQ(compared(longer_text, packed), "layout");
}
