// The image's copy routines against the C library's, both AArch64 code in one
// static program under qemu-user: memcpy, memmove and memset over 64 MiB,
// aligned and unaligned, memmove overlapping both ways, then each at small
// sizes, from 1 byte to 4 KiB, many calls in a row. The image's routines are
// the objects the runtime tests use (their symbols renamed runtime_*). Each
// figure is the median of several runs of each, taken in turn; printed as
// the image's time over the C library's.
//
// With the argument "calls" it times nothing: it calls each routine once per
// size, the image's and then the C library's, at every size up to 256 bytes,
// every 16 bytes up to 4 KiB and at 64 KiB and 1 MiB, in that order, so that
// a trace of the instructions executed (image-copies.bench.sh) counts the
// instructions per call.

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

// The small sizes timed: the edges of the image's size classes and a few
// beyond.
constexpr std::size_t timed_sizes[] = {1,  2,  3,  4,   7,   8,   15,  16,   24,   32,  33,
                                       48, 64, 65, 100, 128, 256, 512, 1024, 2048, 4096};
constexpr int calls_per_run = 20000;

using Routine = void *(*)(void *, const void *, std::size_t);

void *fill_routine(void *dest, const void *, std::size_t n) { return std::memset(dest, 0xa5, n); }
void *image_fill_routine(void *dest, const void *, std::size_t n)
{
  return runtime_memset(dest, 0xa5, n);
}

struct Small_case
{
  const char *routine;
  Routine image, library;
};

const Small_case small_cases[] = {
  {"memcpy", runtime_memcpy, std::memcpy},
  {"memmove", runtime_memmove, std::memmove},
  {"memset", image_fill_routine, fill_routine},
};

// Source and destination 2 MiB apart, off their 16-byte boundaries by 3 and 1.
constexpr std::size_t small_dest = 3, small_src = 2 * mib + 1;

double seconds_of_calls(Routine r, unsigned char *area, std::size_t n)
{
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls_per_run; ++i)
    r(area + small_dest, area + small_src, n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool time_small_sizes(unsigned char *area)
{
  std::printf("small sizes, %d calls in a row, median of %d runs; image / C library:\n",
              calls_per_run, rounds);
  bool all_within = true;
  for (Small_case const &c : small_cases)
    {
      std::printf("  %-8s", c.routine);
      for (std::size_t n : timed_sizes)
        {
          double images[rounds], libraries[rounds];
          for (int r = 0; r < rounds; ++r)
            {
              images[r] = seconds_of_calls(c.image, area, n);
              libraries[r] = seconds_of_calls(c.library, area, n);
            }
          double const ratio = median_of(images) / median_of(libraries);
          all_within = all_within && ratio <= 1.3;
          std::printf(" %zu:%.2f", n, ratio);
        }
      std::printf("\n");
    }
  return all_within;
}

// One call of each routine per size, the image's first, for the trace,
// which finds the calls by this function's name.
__attribute__((noinline)) void call_once_per_size(unsigned char *area)
{
  for (Small_case const &c : small_cases)
    {
      auto call = [&](std::size_t n) {
        c.image(area + small_dest, area + small_src, n);
        c.library(area + small_dest, area + small_src, n);
      };
      for (std::size_t n = 1; n <= 256; ++n)
        call(n);
      for (std::size_t n = 272; n <= 4096; n += 16)
        call(n);
      call(64 * 1024);
      call(mib);
    }
}

}

int main(int argc, char **argv)
{
  if (argc == 2 && std::strcmp(argv[1], "calls") == 0)
    {
      auto *area = static_cast<unsigned char *>(std::aligned_alloc(4096, 4 * mib));
      std::memset(area, 0x5a, 4 * mib);
      call_once_per_size(area);
      std::free(area);
      return 0;
    }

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
  all_within = time_small_sizes(area) && all_within;
  std::printf("goal: at most 1.30x each: %s\n", all_within ? "met" : "NOT met");
  std::free(area);
  return 0;
}
