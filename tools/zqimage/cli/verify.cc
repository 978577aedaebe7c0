// zqimage verify: every module's digests against its contents.
#include <cstdio>
#include "subcommand.h"

namespace {

class Verify_command : public Subcommand
{
public:
  explicit Verify_command(CLI::App &tool)
    : Subcommand(tool, "verify",
                 "Recomputes every module's digests and compares them with the stored\n"
                 "ones. Exit status 1 on any mismatch.")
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
    std::printf("%s: the digests of all %zu modules match\n", path_.c_str(),
                image.modules.size());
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
