// Replays saved inputs through a harness, for `make test`: every file named
// on the command line, and every file inside each directory named there (a
// missing directory holds none). Built with the normal compiler; an input
// that makes the harness fail stops the replay with its name.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i)
    {
      fs::path p = argv[i];
      if (fs::is_directory(p))
        {
          for (auto const &e : fs::directory_iterator(p))
            if (e.is_regular_file())
              inputs.push_back(e.path());
        }
      else if (fs::exists(p))
        inputs.push_back(p);
    }
  std::sort(inputs.begin(), inputs.end());

  for (fs::path const &p : inputs)
    {
      std::ifstream in(p, std::ios::binary);
      Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", p.c_str());
      LLVMFuzzerTestOneInput(data.data(), data.size());
    }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
