// Reading and writing the images the subcommands work on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "host_io.h"
#include "subcommand.h"

void add_image_argument(CLI::App &app, std::string &path)
{
  app.add_option("IMAGE", path, "a packed image")->required()->type_name("");
}

Packed_image read_image(std::string const &path)
{
  std::vector<std::uint8_t> file = read_file(path, "image");
  try
    {
      return read_packed_image(std::move(file));
    }
  catch (Pack_error const &e)
    {
      throw Pack_error{"'" + path + "': " + e.message};
    }
}

void write_file_atomically(std::string const &path, std::vector<std::uint8_t> const &bytes)
{
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    throw Pack_error{"cannot write '" + path + "': " + std::strerror(errno)};

  const std::uint8_t *p = bytes.data();
  std::size_t left = bytes.size();
  int error = 0;
  while (left && !error)
    {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno != EINTR)
        error = errno;
      else if (n > 0)
        {
          p += n;
          left -= static_cast<std::size_t>(n);
        }
    }
  if (!error && fchmod(fd, 0644) != 0)
    error = errno;
  if (!error && fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && !error)
    error = errno;
  if (!error && std::rename(tmp.c_str(), path.c_str()) != 0)
    error = errno;
  if (error)
    {
      ::unlink(tmp.c_str());
      throw Pack_error{"cannot write '" + path + "': " + std::strerror(error)};
    }
}
