// zqimage list: what a packed image holds.
#include <cstdio>
#include "host_io.h"
#include "subcommand.h"

namespace {

class List_command : public Subcommand
{
public:
  explicit List_command(CLI::App &tool)
    : Subcommand(tool, "list",
                 "Prints the image attributes, where the module area lies, the\n"
                 "bootstrapper's command line and every module: index, kind, name, size,\n"
                 "command line, digest and attributes.")
  {
    add_image_argument(app_, path_);
  }

  int run() override
  {
    Packed_image image = read_image(path_);
    std::printf("Image attributes:\n");
    for (auto const &[key, value] : image.image_attributes)
      std::printf("  %-24s %s\n", printable(key).c_str(), printable(value).c_str());
    std::printf("End of bootstrapper:       0x%llx\n",
                static_cast<unsigned long long>(image.end_of_bootstrapper));
    std::printf("Image attribute block at:  0x%llx\n",
                static_cast<unsigned long long>(image.attr_offset));
    std::printf("Module information at:     0x%llx\n",
                static_cast<unsigned long long>(image.header_offset));
    std::printf("Bootstrapper command line: %s\n", printable(image.bootstrap_cmdline).c_str());
    std::printf("Modules: %zu\n", image.modules.size());
    for (Packed_module const &m : image.modules)
      {
        std::printf("  [%u] %-9s %-24s %zu bytes\n", m.index, kind_name(m.kind),
                    printable(m.name).c_str(), m.contents.size());
        std::printf("      cmdline:    %s\n", printable(m.cmdline).c_str());
        std::printf("      md5:        %s\n", printable(m.md5).c_str());
        for (auto const &[key, value] : m.attributes)
          std::printf("      attribute:  %s=%s\n", printable(key).c_str(),
                      printable(value).c_str());
      }
    return 0;
  }

private:
  std::string path_;
};

}

std::unique_ptr<Subcommand> make_list_command(CLI::App &tool)
{
  return std::make_unique<List_command>(tool);
}
