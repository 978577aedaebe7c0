// zqimage check: what the boot of a packed image would stumble over.
#include <cstdio>
#include "tools/host/image_checks.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

class Check_command : public Subcommand
{
public:
  explicit Check_command(CLI::App &tool)
  : Subcommand(tool, "check",
               "Reports where the boot of IMAGE will fail or surprise: no kernel, the\n"
               "kernel not the first of kernel, root pager and root task, an ELF file\n"
               "the boot refuses or not for AArch64, a kernel without an info page or\n"
               "options record where the boot looks, \"nodes\" values the nodes rule\n"
               "rejects, unknown or malformed options in the bootstrapper's command\n"
               "line. Exit status 1 on any finding. zqimage pack makes the same checks.")
  {
    add_image_argument(app_, path_);
  }

  int run() override
  {
    std::vector<std::string> findings = check_image(read_image(path_));
    for (std::string const &f : findings)
      std::fprintf(stderr, "zqimage: '%s': %s\n", path_.c_str(), f.c_str());
    if (!findings.empty())
      return 1;
    std::printf("%s: no findings\n", path_.c_str());
    return 0;
  }

private:
  std::string path_;
};

}

std::unique_ptr<Subcommand> make_check_command(CLI::App &tool)
{
  return std::make_unique<Check_command>(tool);
}
