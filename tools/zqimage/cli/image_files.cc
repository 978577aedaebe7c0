// The images the subcommands read.
#include "tools/zqimage/cli/subcommand.h"

// Gives the subcommands one shared IMAGE argument and one way to read it.
void add_image_argument(CLI::App &app, std::string &path)
{
  app.add_option("IMAGE", path, "a packed image")->required()->type_name("");
}

Packed_image read_image(std::string const &path) { return read_packed_image_file(path); }
