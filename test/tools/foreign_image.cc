// A packed image laid out anew in one of the foreign layouts of
// test/support/foreign_image.h, for the tool tests, the emulated boots and
// the fuzz seeds.
// Usage: foreign_image layouts                  the layouts' names, one a line
//        foreign_image BARE IMAGE LAYOUT OUT    IMAGE's modules, as BARE packed in LAYOUT
#include <cstdio>
#include <cstring>
#include <string>
#include "test/support/foreign_image.h"
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"

namespace {

// What zqimage pack was given for the image: its command line, its modules
// with their attributes.
Pack_input input_of(Packed_image const &image)
{
  Pack_input in;
  in.bootstrap_cmdline = image.bootstrap_cmdline;
  for (Packed_module const &m : image.modules)
    {
      Module_spec s;
      s.kind = m.kind;
      s.name = m.name;
      s.cmdline = m.cmdline;
      s.contents = m.contents.copy();
      for (auto const &[key, value] : m.attributes)
        (key == "nodes" ? s.nodes : s.reloc) = value;
      in.modules.push_back(std::move(s));
    }
  return in;
}

}

int main(int argc, char **argv)
{
  if (argc == 2 && std::strcmp(argv[1], "layouts") == 0)
    {
      for (Foreign_layout const &layout : foreign_layouts())
        std::printf("%s\n", layout.name.c_str());
      return 0;
    }
  if (argc != 5)
    {
      std::fprintf(stderr, "usage: %s layouts | BARE IMAGE LAYOUT OUT\n", argv[0]);
      return 2;
    }
  try
    {
      for (Foreign_layout const &layout : foreign_layouts())
        if (layout.name == argv[3])
          {
            std::vector<std::uint8_t> const image
              = pack_foreign(read_file(argv[1], "bootstrapper"),
                             input_of(read_packed_image_file(argv[2])), layout);
            write_file_atomically(argv[4], image);
            return 0;
          }
      std::fprintf(stderr, "foreign_image: no layout '%s'\n", argv[3]);
    }
  catch (Host_error const &e)
    {
      std::fprintf(stderr, "foreign_image: %s\n", e.message.c_str());
    }
  return 1;
}
