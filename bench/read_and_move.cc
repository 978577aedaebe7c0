// The yardstick of the zqsim benchmark (zqimage.bench.sh): what a boot of a
// packed image on the simulated board cannot do without. The image file is
// read into fresh memory, as the simulated firmware puts it into the board's
// RAM, and BYTES of it (what the boot's modules move) go by one memmove into
// fresh memory elsewhere, as placement moves them behind the module address.
//
//   read_and_move FILE BYTES
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char *what, const char *path)
{
  std::fprintf(stderr, "read_and_move: %s '%s': %s\n", what, path, std::strerror(errno));
  return 1;
}

// Pages that are touched first by the copy, as the simulator's RAM is.
unsigned char *fresh_memory(std::size_t size)
{
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
}

}

int main(int argc, char **argv)
{
  if (argc != 3)
    {
      std::fputs("usage: read_and_move FILE BYTES\n", stderr);
      return 2;
    }
  const char *path = argv[1];
  std::size_t bytes = std::strtoull(argv[2], nullptr, 0);
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return fail("cannot open", path);
  std::size_t size = static_cast<std::size_t>(st.st_size);
  if (bytes > size)
    {
      std::fprintf(stderr, "read_and_move: %zu bytes to move, but '%s' holds %zu\n", bytes, path,
                   size);
      return 2;
    }
  unsigned char *image = fresh_memory(size);
  unsigned char *moved = fresh_memory(bytes ? bytes : 1);
  if (!image || !moved)
    return fail("no memory for", path);
  for (std::size_t done = 0; done < size;)
    {
      ssize_t n = read(fd, image + done, size - done);
      if (n <= 0)
        return fail("cannot read", path);
      done += static_cast<std::size_t>(n);
    }
  // The modules lie at the image's end; what moves leaves from there.
  std::memmove(moved, image + (size - bytes), bytes);
  // A byte of the copy is read, so the copy cannot be left out.
  volatile unsigned char sink = moved[bytes / 2];
  (void)sink;
  return 0;
}
