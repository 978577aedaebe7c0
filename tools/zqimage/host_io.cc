// Reading input files and showing raw bytes as text, for the host tools.
#include "host_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "packer.h"

// Reads whole files into memory and turns raw bytes into terminal text. read_file() appends chunks
// until read() returns 0, so short reads do no harm.
std::vector<std::uint8_t> read_file(std::string const &path, std::string const &what)
{
  auto error = [&](int code) {
    return Pack_error{"cannot read " + what + " '" + path + "': " + std::strerror(code)};
  };

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw error(errno);

  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;)
    {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0)
        break;
      if (n < 0)
        {
          // A signal interrupted the read before any data came; trying again loses nothing.
          if (errno == EINTR)
            continue;
          // Saved first, since close() may overwrite errno.
          int code = errno;   // EISDIR for a directory
          ::close(fd);
          throw error(code);
        }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  ::close(fd);
  return bytes;
}

std::string printable(std::string const &bytes)
{
  std::string out;
  // Unsigned, so that 0xe9 prints as \xe9 and not as a sign-extended negative number.
  for (unsigned char c : bytes)
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
      }
  return out;
}
