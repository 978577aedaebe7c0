// Writes a test kernel, root pager and root tasks into the directory named on
// the command line, for packing images that the simulator boots.
#include <cstdio>
#include <string>
#include <vector>
#include "test/support/elf_builder.h"
#include "test/support/test_kernel.h"

namespace {

bool write(std::string const &path, std::vector<std::uint8_t> const &bytes)
{
  std::FILE *f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f && std::fclose(f) != 0)
    ok = false;
  if (!ok)
    std::perror(path.c_str());
  return ok;
}

// One loadable segment of code at `base`, entered at its start.
std::vector<std::uint8_t> program(std::uint64_t base)
{
  Elf_spec elf;
  elf.entry = base;
  elf.segments.push_back(Elf_segment{1, 5, base, 0, pattern_bytes(0x1800), 0x3000, 0x1000});
  return build_elf(elf);
}

}

int main(int argc, char **argv)
{
  if (argc != 2)
    {
      std::fprintf(stderr, "usage: make_sim_payloads DIR\n");
      return 2;
    }
  std::string dir = argv[1];
  // The options record's fill is not printable text, as in a kernel whose
  // record holds no kdx command: the hand-over picture must escape it.
  Test_kernel_spec kernel;
  kernel.options[0].fill = 0xa5;
  bool ok = write(dir + "/kernel.elf", build_test_kernel(kernel).file);
  ok = write(dir + "/anchor.elf", program(0x800000)) && ok;
  ok = write(dir + "/roottask.elf", program(0x900000)) && ok;
  // Linked above the boards' 40-bit physical address space.
  ok = write(dir + "/high.elf", program(0x100000000000)) && ok;
  return ok ? 0 : 1;
}
