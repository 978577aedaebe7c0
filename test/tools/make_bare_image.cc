// Writes the bare bootstrapper stand-in to the file named on the command
// line, so the image builder's command-line tests need no cross build.
#include <cstdio>
#include "hostlib/bare_image.h"

int main(int argc, char **argv)
{
  if (argc != 2)
    {
      std::fprintf(stderr, "usage: make_bare_image OUT\n");
      return 2;
    }
  std::vector<std::uint8_t> image = make_bare_image();
  std::FILE *f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0)
    {
      std::perror(argv[1]);
      return 1;
    }
  return 0;
}
