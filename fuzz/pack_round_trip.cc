// Packing what the input describes and reading it back: an image the builder
// writes, its reader must read, and find exactly what went in.
//
// Input: parts (see fuzz_support.h). Part 0 is the bootstrapper's command
// line; each further part one module: a byte whose low two bits are the
// kind, bit 2 "a nodes attribute" and bit 3 "a reloc attribute", then name,
// command line, nodes value and reloc value, each ended by a NUL, then the
// contents.
#include <cstdlib>
#include <cstring>
#include "fuzz/fuzz_support.h"
#include "hostlib/image_reader.h"

namespace {

// The next NUL-ended field of the part, or the rest of it.
std::string field(Bytes const &part, std::size_t *at)
{
  std::size_t from = *at;
  while (*at < part.size() && part[*at])
    ++*at;
  std::string s(part.begin() + from, part.begin() + *at);
  if (*at < part.size())
    ++*at;
  return s;
}

void require(bool promise)
{
  if (!promise)
    std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::vector<Bytes> parts = Fuzz::split_parts(data, size);
  Pack_input in;
  in.bootstrap_cmdline = Fuzz::text_of(parts[0]);
  for (std::size_t i = 1; i < parts.size() && i <= 8; ++i)
    {
      Bytes const &p = parts[i];
      if (p.empty())
        continue;
      Module_spec m;
      m.kind = p[0] & 3;
      std::size_t at = 1;
      m.name = field(p, &at);
      m.cmdline = field(p, &at);
      std::string nodes = field(p, &at), reloc = field(p, &at);
      if (p[0] & 4)
        m.nodes = nodes;
      if (p[0] & 8)
        m.reloc = reloc;
      m.contents.assign(p.begin() + at, p.end());
      in.modules.push_back(std::move(m));
    }

  Bytes image;
  try
    {
      image = Fuzz::pack(in);
    }
  catch (Host_error const &)
    {
      return 0; // input the builder refuses
    }

  Packed_image back = read_packed_image(image); // a Host_error here is a finding
  require(back.bootstrap_cmdline == in.bootstrap_cmdline);
  require(back.modules.size() == in.modules.size());
  require(verify_digests(back).empty());
  for (std::size_t i = 0; i < in.modules.size(); ++i)
    {
      Module_spec const &want = in.modules[i];
      Packed_module const &got = back.modules[i];
      require(got.kind == want.kind && got.name == want.name && got.cmdline == want.cmdline);
      require(got.contents.size() == want.contents.size()
              && std::memcmp(&*got.contents.begin(), want.contents.data(), want.contents.size())
                   == 0);
      Attributes attrs;
      if (want.nodes)
        attrs.emplace_back("nodes", *want.nodes);
      if (want.reloc)
        attrs.emplace_back("reloc", *want.reloc);
      require(got.attributes == attrs);
    }
  return 0;
}
