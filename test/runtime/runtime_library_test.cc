// The image's own runtime, compiled from its sources with the image's flags
// and linked into a static AArch64 Linux program run under qemu-user, with
// the copy routines the image takes from picolibc: the string functions
// against the C library's answers on tables of cases, the copies and fills
// over every alignment, overlap both ways and sizes up to a few pages, the
// constructor runner's order, the runtime message stream's output. The
// runtime's symbols are renamed runtime_* (objcopy) so that both sets of
// string functions live in one program. Prints one line per case group,
// exits non-zero on failure.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "console/console.h"
#include "runtime/runtime.h"

extern "C" {
void *runtime_memchr(const void *s, int c, std::size_t n);
int runtime_memcmp(const void *a, const void *b, std::size_t n);
void *runtime_memcpy(void *dest, const void *src, std::size_t n);
void *runtime_memmove(void *dest, const void *src, std::size_t n);
void *runtime_memset(void *dest, int c, std::size_t n);
std::size_t runtime_strlen(const char *s);
std::size_t runtime_strnlen(const char *s, std::size_t max);
char *runtime_strchr(const char *s, int c);
char *runtime_strrchr(const char *s, int c);
int runtime_strcmp(const char *a, const char *b);
int runtime_strncmp(const char *a, const char *b, std::size_t n);
char *runtime_strstr(const char *haystack, const char *needle);
unsigned long runtime_strtoul(const char *text, char **end, int base);
}

// What the runtime's sources expect from the console: its error code and
// the sink, here recording what reaches descriptor 1.
int console_errno = 0;
std::string console_text;

long console_write(int descriptor, const char *bytes, unsigned long count)
{
  if (descriptor == 1)
    console_text.append(bytes, count);
  return static_cast<long>(count);
}

namespace {

int failures = 0;

// Prints the group's result line; `bad` names the first failing case.
void report(const char *group, unsigned cases, std::string const &bad)
{
  if (bad.empty())
    std::printf("ok   %s (%u case%s)\n", group, cases, cases == 1 ? "" : "s");
  else
    {
      std::printf("FAIL %s: %s\n", group, bad.c_str());
      ++failures;
    }
}

// Offset of a result pointer into its string, -1 for null.
long offset(const void *result, const void *base)
{
  return result ? static_cast<const char *>(result) - static_cast<const char *>(base) : -1;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Readable form of a case's text: non-printing bytes as \xNN.
std::string shown(const char *text, std::size_t n)
{
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    {
      auto c = static_cast<unsigned char>(text[i]);
      char b[8];
      std::snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
      s += b;
    }
  return s;
}

std::string shown(const char *text) { return shown(text, std::strlen(text)); }

// A buffer holding bytes after a NUL, and high bytes.
const char bytes[] = "abc\0def\xff\x80g";
constexpr std::size_t bytes_size = sizeof bytes - 1;

void test_memchr()
{
  struct Case
  {
    int c;
    std::size_t n;
  };
  const Case cases[] = {
    {'a', bytes_size}, {'d', bytes_size},  {0, bytes_size},
    {'g', bytes_size}, {'z', bytes_size},  {0xff, bytes_size},
    {-1, bytes_size},  {-128, bytes_size}, {'a' + 0x100, bytes_size},
    {'d', 4},          {'d', 5},           {'a', 0},
    {0x80, 9},
  };
  std::string bad;
  for (Case const &k : cases)
    if (bad.empty()
        && offset(runtime_memchr(bytes, k.c, k.n), bytes)
             != offset(std::memchr(bytes, k.c, k.n), bytes))
      bad = "c " + std::to_string(k.c) + ", n " + std::to_string(k.n);
  report("memchr", sizeof cases / sizeof cases[0], bad);
}

void test_memcmp()
{
  struct Case
  {
    const char *a;
    const char *b;
    std::size_t n;
  };
  const Case cases[] = {
    {"", "", 0},         {"abc", "abd", 0},   {"abc", "abc", 3},           {"abc", "abd", 3},
    {"abd", "abc", 3},   {"xbc", "abc", 3},   {"abc", "abd", 2},           {"a\0b", "a\0c", 3},
    {"\x80", "\x7f", 1}, {"\x7f", "\xff", 1}, {"\xff\x01", "\xff\x02", 2},
  };
  std::string bad;
  for (Case const &k : cases)
    if (bad.empty() && sign(runtime_memcmp(k.a, k.b, k.n)) != sign(std::memcmp(k.a, k.b, k.n)))
      bad = shown(k.a, k.n) + " vs " + shown(k.b, k.n) + ", n " + std::to_string(k.n);
  report("memcmp", sizeof cases / sizeof cases[0], bad);
}

// Sizes around every step of the copy and fill routines (the small cases up
// to 16, 32, 64 and 96 bytes, the 64-byte loop and its tail), then whole and
// odd pages.
std::vector<std::size_t> copy_sizes()
{
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n)
    sizes.push_back(n);
  for (std::size_t n : {255, 256, 257, 511, 512, 1000, 4095, 4096, 4097, 8191, 8192, 3 * 4096 + 13})
    sizes.push_back(n);
  return sizes;
}

constexpr std::size_t largest_copy = 3 * 4096 + 13;
// Room before and after every copy, in which nothing may change.
constexpr std::size_t margin = 64;

std::string copy_case(const char *what, std::size_t n, std::size_t src, long dest)
{
  return std::string(what) + " n " + std::to_string(n) + ", source offset " + std::to_string(src)
         + ", destination " + std::to_string(dest);
}

// Two equal buffers of varied bytes, one for the routine under test, one for
// the C library; after each case the bytes it may have touched are compared
// and set back to the pattern.
struct Copy_buffers
{
  explicit Copy_buffers(std::size_t size) : pattern(size)
  {
    for (std::size_t i = 0; i < size; ++i)
      pattern[i] = static_cast<unsigned char>(i * 7 + (i >> 8) + 1);
    ours = theirs = pattern;
  }

  // [low, high) agrees, then holds the pattern again.
  bool agree_and_reset(std::size_t low, std::size_t high)
  {
    bool same = std::memcmp(&ours[low], &theirs[low], high - low) == 0;
    std::memcpy(&ours[low], &pattern[low], high - low);
    std::memcpy(&theirs[low], &pattern[low], high - low);
    return same;
  }

  using Copy = void *(*)(void *, const void *, std::size_t);

  // The copy by both routines; the result must be the destination and
  // nothing but the destination may change.
  bool same_copy(Copy routine, Copy reference, std::size_t dest, std::size_t src, std::size_t n)
  {
    void *result = routine(&ours[dest], &ours[src], n);
    reference(&theirs[dest], &theirs[src], n);
    bool same = agree_and_reset(std::min(dest, src) - margin, std::max(dest, src) + n + margin);
    return same && result == &ours[dest];
  }

  std::vector<unsigned char> pattern, ours, theirs;
};

void test_memcpy()
{
  // Source and destination apart, at every pair of alignments within 16.
  Copy_buffers buffers(2 * largest_copy + 4 * margin);
  std::size_t apart = largest_copy + 2 * margin;
  unsigned cases = 0;
  std::string bad;
  for (std::size_t n : copy_sizes())
    for (std::size_t src = margin; src < margin + 16; ++src)
      for (std::size_t dest = apart; dest < apart + 16; ++dest, ++cases)
        if (!buffers.same_copy(runtime_memcpy, std::memcpy, dest, src, n) && bad.empty())
          bad = copy_case("memcpy", n, src, static_cast<long>(dest));
  report("memcpy", cases, bad);
}

void test_memmove()
{
  // Every alignment of the source, the destination apart, the same, and
  // overlapping from above and from below by distances around the
  // routine's steps and by half, all but one and all of the size.
  Copy_buffers buffers(4 * largest_copy + 4 * margin);
  std::size_t base = 2 * largest_copy;
  unsigned cases = 0;
  std::string bad;
  for (std::size_t n : copy_sizes())
    {
      std::vector<long> distances
        = {static_cast<long>(largest_copy + margin), static_cast<long>(n / 2 + 1),
           static_cast<long>(n), static_cast<long>(n ? n - 1 : 0)};
      for (long d = 0; d <= 17; ++d)
        distances.push_back(d);
      for (long d : {31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 4096})
        distances.push_back(d);
      for (std::size_t src = base; src < base + 16; ++src)
        for (long d : distances)
          for (long dest : {static_cast<long>(src) + d, static_cast<long>(src) - d})
            {
              ++cases;
              if (!buffers.same_copy(runtime_memmove, std::memmove, static_cast<std::size_t>(dest),
                                     src, n)
                  && bad.empty())
                bad = copy_case("memmove", n, src, dest);
            }
    }
  report("memmove", cases, bad);
}

void test_memset()
{
  // Every alignment, the value as callers pass it: a byte, above 255 and
  // negative (both cut to their low byte).
  Copy_buffers buffers(largest_copy + 4 * margin);
  unsigned cases = 0;
  std::string bad;
  for (std::size_t n : copy_sizes())
    for (std::size_t dest = margin; dest < margin + 16; ++dest)
      for (int c : {0, 0xa5, 0x1ff, -1, -0x80})
        {
          ++cases;
          void *result = runtime_memset(&buffers.ours[dest], c, n);
          std::memset(&buffers.theirs[dest], c, n);
          if ((!buffers.agree_and_reset(dest - margin, dest + n + margin)
               || result != &buffers.ours[dest])
              && bad.empty())
            bad = "n " + std::to_string(n) + ", offset " + std::to_string(dest) + ", value "
                  + std::to_string(c);
        }
  report("memset", cases, bad);
}

void test_strlen_strnlen()
{
  const char *texts[] = {"", "a", "hello world", "\xff\x80", bytes};
  std::string bad;
  for (const char *t : texts)
    if (bad.empty() && runtime_strlen(t) != std::strlen(t))
      bad = shown(t);
  report("strlen", sizeof texts / sizeof texts[0], bad);

  // The last text has no NUL within its bound.
  const char unterminated[3] = {'x', 'y', 'z'};
  struct Case
  {
    const char *s;
    std::size_t max;
  };
  const Case cases[] = {
    {"hello", 0}, {"hello", 3}, {"hello", 5},        {"hello", 6},      {"hello", 100},
    {"", 0},      {"", 5},      {bytes, bytes_size}, {unterminated, 3}, {unterminated, 2},
  };
  bad.clear();
  for (Case const &k : cases)
    if (bad.empty() && runtime_strnlen(k.s, k.max) != strnlen(k.s, k.max))
      bad = shown(k.s, strnlen(k.s, std::min(k.max, std::size_t{8}))) + ", max "
            + std::to_string(k.max);
  report("strnlen", sizeof cases / sizeof cases[0], bad);
}

void test_strchr_strrchr()
{
  // Characters as int the way callers pass them: plain, the terminator,
  // above 255 and negative (both converted to char).
  struct Case
  {
    const char *s;
    int c;
  };
  const Case cases[] = {
    {"hello", 'l'},
    {"hello", 'h'},
    {"hello", 'o'},
    {"hello", 0},
    {"hello", 'z'},
    {"hello", 'l' + 0x100},
    {"", 0},
    {"", 'a'},
    {"a\xe9"
     "b\xe9",
     0xe9},
    {"a\xe9"
     "b\xe9",
     static_cast<signed char>('\xe9')},
    {"aaaa", 'a'},
  };
  std::string bad_first, bad_last;
  for (Case const &k : cases)
    {
      std::string name = shown(k.s) + ", c " + std::to_string(k.c);
      if (bad_first.empty()
          && offset(runtime_strchr(k.s, k.c), k.s) != offset(std::strchr(k.s, k.c), k.s))
        bad_first = name;
      if (bad_last.empty()
          && offset(runtime_strrchr(k.s, k.c), k.s) != offset(std::strrchr(k.s, k.c), k.s))
        bad_last = name;
    }
  report("strchr", sizeof cases / sizeof cases[0], bad_first);
  report("strrchr", sizeof cases / sizeof cases[0], bad_last);
}

void test_strcmp_strncmp()
{
  struct Case
  {
    const char *a;
    const char *b;
    std::size_t n;
  };
  const Case cases[] = {
    {"", "", 0},          {"", "", 5},          {"a", "", 1},          {"", "a", 1},
    {"abc", "abd", 2},    {"abc", "abd", 3},    {"abd", "abc", 9},     {"abc", "abcdef", 3},
    {"abc", "abcdef", 4}, {"abcdef", "abc", 9}, {"abc", "xyz", 0},     {"same", "same", 100},
    {"\x80", "\x7f", 1},  {"\xe9", "e", 1},     {"a\xff", "a\x01", 2},
  };
  std::string bad_full, bad_bounded;
  for (Case const &k : cases)
    {
      std::string name = shown(k.a) + " vs " + shown(k.b);
      if (bad_full.empty() && sign(runtime_strcmp(k.a, k.b)) != sign(std::strcmp(k.a, k.b)))
        bad_full = name;
      if (bad_bounded.empty()
          && sign(runtime_strncmp(k.a, k.b, k.n)) != sign(std::strncmp(k.a, k.b, k.n)))
        bad_bounded = name + ", n " + std::to_string(k.n);
    }
  report("strcmp", sizeof cases / sizeof cases[0], bad_full);
  report("strncmp", sizeof cases / sizeof cases[0], bad_bounded);
}

void test_strstr()
{
  struct Case
  {
    const char *haystack;
    const char *needle;
  };
  const Case cases[] = {
    {"hello", "ll"}, {"hello", "lo"}, {"hello", "hello"}, {"hello", "z"},  {"hello", ""},
    {"", ""},        {"", "a"},       {"aaab", "aab"},    {"abc", "abcd"}, {"-wait -mem=", "-mem="},
  };
  std::string bad;
  for (Case const &k : cases)
    if (bad.empty()
        && offset(runtime_strstr(k.haystack, k.needle), k.haystack)
             != offset(std::strstr(k.haystack, k.needle), k.haystack))
      bad = shown(k.haystack) + " / " + shown(k.needle);
  report("strstr", sizeof cases / sizeof cases[0], bad);
}

void test_strtoul()
{
  struct Case
  {
    const char *text;
    int base;
  };
  const Case cases[] = {
    // plain numbers, leading blanks of every kind, signs
    {"0", 10},
    {"123", 10},
    {"12abc", 10},
    {"1 2", 10},
    {"  42", 10},
    {"\t\n\v\f\r 7", 0},
    {"+5", 10},
    {"-1", 10},
    {"-0", 10},
    {" -0x10", 0},
    // nothing to read
    {"", 10},
    {"   ", 10},
    {"+", 10},
    {"-", 0},
    {"abc", 10},
    {"\x80", 0},
    // bases and their prefixes; "0x" without digits reads the 0 alone
    {"0x1f", 0},
    {"0X1F", 16},
    {"1f", 16},
    {"0x", 0},
    {"0x", 16},
    {"0xg", 16},
    {"0x1f", 10},
    {"+0x", 16},
    {"0x-1", 16},
    {"017", 0},
    {"018", 0},
    {"09", 0},
    {"0b101", 0},
    {"101", 2},
    {"2", 2},
    {"z", 36},
    {"Zz", 36},
    {"777", 8},
    // the largest values and one past them; negated overflow stays all ones
    {"18446744073709551615", 10},
    {"18446744073709551616", 10},
    {"99999999999999999999999", 0},
    {"-18446744073709551615", 10},
    {"-18446744073709551616", 10},
    {"ffffffffffffffff", 16},
    {"10000000000000000", 16},
    {"0x10000000000000000", 0},
    {"1777777777777777777777", 8},
    {"2000000000000000000000", 8},
    {"3w5e11264sgsf", 36},
    {"3w5e11264sgsg", 36},
    // bases no conversion has
    {"7", 1},
    {"7", 37},
    {"7", -1},
  };
  std::string bad;
  for (Case const &k : cases)
    {
      char *our_end = nullptr;
      char *their_end = nullptr;
      console_errno = 0;
      errno = 0;
      unsigned long ours = runtime_strtoul(k.text, &our_end, k.base);
      unsigned long theirs = std::strtoul(k.text, &their_end, k.base);
      int their_error = errno;
      // The C library leaves the end alone for a base it refuses; the
      // runtime points it at the text, as for any text it cannot read.
      bool valid_base = k.base == 0 || (k.base >= 2 && k.base <= 36);
      const char *expected_end = valid_base ? their_end : k.text;
      if (bad.empty()
          && (ours != theirs || our_end != expected_end || console_errno != their_error))
        bad = "\"" + shown(k.text) + "\" base " + std::to_string(k.base) + ": "
              + std::to_string(ours) + " end " + std::to_string(offset(our_end, k.text)) + " error "
              + std::to_string(console_errno) + ", C library " + std::to_string(theirs) + " end "
              + std::to_string(offset(their_end, k.text)) + " error " + std::to_string(their_error);
    }
  // No place for the end at all.
  if (bad.empty() && runtime_strtoul("0x20", nullptr, 0) != 0x20)
    bad = "without an end pointer";
  report("strtoul", sizeof cases / sizeof cases[0] + 1, bad);
}

// ---- the constructor runner -------------------------------------------------

std::string constructed;

extern "C" {
void construct_a() { constructed += 'a'; }
void construct_b() { constructed += 'b'; }
void construct_c() { constructed += 'c'; }
void construct_d() { constructed += 'd'; }
void construct_e() { constructed += 'e'; }
void construct_f() { constructed += 'f'; }
}

}

// The three arrays under the names the runner's renamed bounds point to,
// each with a null entry the runner must pass over.
asm(R"(
  .data
  .balign 8
  .globl test_preinit_array_start, test_preinit_array_end
  .globl test_ctors_start, test_ctors_end
  .globl test_init_array_start, test_init_array_end
test_preinit_array_start:
  .quad construct_a, 0, construct_b
test_preinit_array_end:
test_ctors_start:
  .quad construct_c
test_ctors_end:
test_init_array_start:
  .quad 0, construct_d, construct_e, construct_f
test_init_array_end:
  .text
)");

namespace {

void test_constructor_runner()
{
  run_constructors();
  std::string bad;
  if (constructed != "abcdef")
    bad = "ran \"" + constructed + "\"";
  report("run_constructors", 1, bad);
}

// ---- the runtime message stream ---------------------------------------------

void test_message_stream()
{
  console_text.clear();
  runtime_messages << "at 0x" << Runtime_message_stream::hex << 0x3ab25000ul << " " << 0ul << " "
                   << ~0ul << Runtime_message_stream::dec << " " << ~0ul << " " << 0ul << " "
                   << 1234567ul << "\n";
  std::string expected = "at 0x3ab25000 0 ffffffffffffffff 18446744073709551615 0 1234567\n";
  std::string bad;
  if (console_text != expected)
    bad = "wrote \"" + console_text + "\"";
  report("runtime_messages", 1, bad);
}

}

int main()
{
  // Decimal is the message stream's base before anything changes it.
  bool starts_decimal = runtime_messages.base == Runtime_message_stream::dec;
  report("runtime_messages starts in decimal", 1, starts_decimal ? "" : "it does not");

  test_memchr();
  test_memcmp();
  test_memcpy();
  test_memmove();
  test_memset();
  test_strlen_strnlen();
  test_strchr_strrchr();
  test_strcmp_strncmp();
  test_strstr();
  test_strtoul();
  test_constructor_runner();
  test_message_stream();

  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
