// zqimage extract: the modules of a packed image back as files.
#include <sys/stat.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>
#include "hostlib/host_io.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// The longest file name written: file systems take 255 bytes.
constexpr std::size_t longest_file_name = 240;

// INDEX-NAME, the name's characters other than letters, digits, ".", "_" and
// "-" made "_": a module's name is no path, so nothing lands outside DIR and
// two modules of one name stay apart. A longer name is cut to fit and ends in
// "~", which no whole name holds; the index keeps it apart from the others.
std::string file_name(Packed_module const &m)
{
  std::string name = std::to_string(m.index) + "-";
  for (char c : m.name)
    name
      += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
  if (name.size() > longest_file_name)
    name.replace(longest_file_name - 1, std::string::npos, "~");
  return name;
}

void make_directory(std::string const &dir)
{
  struct stat st;
  if (::mkdir(dir.c_str(), 0755) == 0
      || (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return;
  throw Host_error{"cannot make directory '" + dir
                   + "': " + std::strerror(errno == EEXIST ? ENOTDIR : errno)};
}

class Extract_command : public Subcommand
{
public:
  explicit Extract_command(CLI::App &tool)
  : Subcommand(tool, "extract",
               "Writes every module of IMAGE to a file in DIR (made when missing),\n"
               "named INDEX-NAME with each character of the name other than letters,\n"
               "digits, \".\", \"_\" and \"-\" turned into \"_\" (rom/config of module 3\n"
               "becomes 3-rom_config; a name too long for a file is cut short and ends\n"
               "in \"~\"). Prints each file written. A file that is there already is\n"
               "not overwritten: nothing is written, and the message names it\n"
               "(--force overwrites it; a symbolic link is written through to its file).")
  {
    add_image_argument(_app, _path);
    _app.add_option("DIR", _dir, "the directory to write to")->required()->type_name("");
    _app.add_option("--index", _index, "only the module of index N")->type_name("N");
    _app.add_flag("--force", _force, "overwrite files that are there already");
  }

  int run() override
  {
    Packed_image image = read_image(_path);
    if (_index && *_index >= image.modules.size())
      throw Host_error{"'" + _path + "' has no module " + std::to_string(*_index) + " (it holds "
                       + std::to_string(image.modules.size()) + ")"};
    make_directory(_dir);
    std::vector<std::pair<Packed_module const *, std::string>> files;
    for (Packed_module const &m : image.modules)
      if (!_index || m.index == *_index)
        files.emplace_back(&m, _dir + "/" + file_name(m));
    // Every collision before the first file is written: a refused run
    // leaves the directory as it was.
    struct stat st;
    if (!_force)
      for (auto const &[m, path] : files)
        if (::lstat(path.c_str(), &st) == 0)
          throw Host_error{"'" + path + "' exists: module " + std::to_string(m->index)
                           + " is not written over it (--force overwrites it)"};
    for (auto const &[m, path] : files)
      {
        write_file_atomically(path, m->contents, image.source.get());
        std::printf("%s\n", path.c_str());
      }
    return 0;
  }

private:
  std::string _path, _dir;
  std::optional<unsigned> _index;
  bool _force = false;
};

}

std::unique_ptr<Subcommand> make_extract_command(CLI::App &tool)
{
  return std::make_unique<Extract_command>(tool);
}
