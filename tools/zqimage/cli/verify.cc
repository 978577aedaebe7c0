// zqimage verify: every module's digests against its contents.
#include <cstdio>
#include "subcommand.h"

namespace {

class Verify_command : public Subcommand
{
public:
  explicit Verify_command(CLI::App &tool)
    : Subcommand(tool, "verify",
                 "Checks that every offset and size of the module information lies inside\n"
                 "the module area, then recomputes the digests of every module's contents\n"
                 "and compares them with the stored ones. The digests cover the modules'\n"
                 "contents only, not the bootstrapper or the module information. Exit\n"
                 "status 1 on any fault or mismatch.")
  {
    add_image_argument(app_, path_);
  }

  int run() override
  {
    Packed_image image = read_image(path_);
    std::vector<std::string> faults = verify_digests(image);
    for (std::string const &f : faults)
      std::fprintf(stderr, "zqimage: '%s': %s\n", path_.c_str(), f.c_str());
    if (!faults.empty())
      return 1;
    std::printf("%s: the module information lies inside the module area, and the digests "
                "of all %zu modules match their contents\n", path_.c_str(), image.modules.size());
    return 0;
  }

private:
  std::string path_;
};

}

std::unique_ptr<Subcommand> make_verify_command(CLI::App &tool)
{
  return std::make_unique<Verify_command>(tool);
}
