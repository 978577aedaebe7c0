// The image's copy routines against the C library's, both AArch64 code in one
// static program under qemu-user: memcpy, memmove and memset over 64 MiB,
// aligned and unaligned, memmove overlapping both ways. The image's
// routines are the objects the runtime tests use (their symbols renamed
// runtime_*). Each figure is the median of several runs of each, taken in
// turn; printed as the image's time over the C library's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *runtime_memcpy(void *dest, const void *src, std::size_t n);
void *runtime_memmove(void *dest, const void *src, std::size_t n);
void *runtime_memset(void *dest, int c, std::size_t n);
}

// What the runtime's string functions expect from the console.
int console_errno = 0;

namespace {

constexpr std::size_t mib = 1u << 20;
constexpr std::size_t size = 64 * mib;
constexpr int rounds = 15;

double seconds_of(void (*run)(unsigned char *, std::size_t, std::size_t, bool), unsigned char *area,
                  std::size_t dest, std::size_t src, bool image)
{
  auto start = std::chrono::steady_clock::now();
  run(area, dest, src, image);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// rounds is odd: the middle one of the sorted times.
double median_of(double (&times)[rounds])
{
  std::sort(times, times + rounds);
  return times[rounds / 2];
}

void copy(unsigned char *area, std::size_t dest, std::size_t src, bool image)
{
  (image ? runtime_memcpy : std::memcpy)(area + dest, area + src, size);
}

void move(unsigned char *area, std::size_t dest, std::size_t src, bool image)
{
  (image ? runtime_memmove : std::memmove)(area + dest, area + src, size);
}

void fill(unsigned char *area, std::size_t dest, std::size_t value, bool image)
{
  (image ? runtime_memset : std::memset)(area + dest, static_cast<int>(value), size);
}

struct Case
{
  const char *routine;
  const char *what;
  void (*run)(unsigned char *, std::size_t, std::size_t, bool);
  std::size_t dest, src; // offsets into the area; src is the value for memset
};

}

int main()
{
  // Source and destination apart by 80 MiB; overlapping moves go 1 MiB
  // (plus the misalignment) up or down within the same bytes.
  std::size_t area_size = 3 * size;
  auto *area = static_cast<unsigned char *>(std::aligned_alloc(4096, area_size));
  for (std::size_t i = 0; i < area_size; ++i)
    area[i] = static_cast<unsigned char>(i * 7 + (i >> 12));

  const std::size_t apart = 80 * mib;
  const Case cases[] = {
    {"memcpy", "aligned", copy, apart, 0},
    {"memcpy", "unaligned (destination +3, source +1)", copy, apart + 3, 1},
    {"memmove", "overlapping, up by 1 MiB, aligned", move, 2 * mib, mib},
    {"memmove", "overlapping, up by 1 MiB + 5, unaligned", move, 2 * mib + 6, mib + 1},
    {"memmove", "overlapping, down by 1 MiB, aligned", move, mib, 2 * mib},
    {"memmove", "overlapping, down by 1 MiB - 5, unaligned", move, mib + 3, 2 * mib - 2},
    {"memset", "zero, aligned", fill, apart, 0},
    {"memset", "0xa5, unaligned (+5)", fill, apart + 5, 0xa5},
  };

  std::printf("64 MiB each (%zu bytes); median of %d runs each; image / C library:\n", size,
              rounds);
  bool all_within = true;
  for (Case const &c : cases)
    {
      double images[rounds], libraries[rounds];
      for (int r = 0; r < rounds; ++r)
        {
          images[r] = seconds_of(c.run, area, c.dest, c.src, true);
          libraries[r] = seconds_of(c.run, area, c.dest, c.src, false);
        }
      double image = median_of(images), library = median_of(libraries);
      double ratio = image / library;
      all_within = all_within && ratio <= 1.3;
      std::printf("  %-8s %-42s %5.2fx  (image %6.1f ms, C library %6.1f ms)\n", c.routine, c.what,
                  ratio, image * 1e3, library * 1e3);
    }
  std::printf("goal: at most 1.30x each: %s\n", all_within ? "met" : "NOT met");
  std::free(area);
  return 0;
}
