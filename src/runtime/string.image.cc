// String and memory functions for the image's code and for libfdt.
// memcpy is picolibc's optimised routine, linked in as it is, and so is its
// memmove under the name picolibc_memmove (mk/aarch64/image.cmake), which
// memmove here hands the larger moves; the firmware library's byte loops of
// memcpy and memset give way to memcpy and to memset here.
//
// Built with -fno-tree-loop-distribute-patterns (mk/aarch64/image.cmake):
// otherwise the compiler may turn these very loops into calls of the
// functions they implement.

#include <climits>
#include <cstddef>
#include <cstdint>
#include "console/console.h"

namespace {

constexpr int range_error = 34; // ERANGE

// A store at any alignment: one instruction.
template <typename T> void store(unsigned char *at, T v) { __builtin_memcpy(at, &v, sizeof v); }

// A load at any alignment: one instruction.
template <typename T> T load(const unsigned char *at)
{
  T v;
  __builtin_memcpy(&v, at, sizeof v);
  return v;
}

// 16 bytes: one load pair or one store pair.
struct Pair
{
  std::uint64_t low, high;
};

// 17 to 32 * pairs bytes up to the ends de and se: the first and the last
// 16 * pairs of them, every one loaded before any is stored, so that the
// source and the destination may overlap either way.
template <unsigned pairs>
__attribute__((always_inline)) inline void move_ends(unsigned char *d, unsigned char *de,
                                                     const unsigned char *s,
                                                     const unsigned char *se)
{
  Pair first[pairs], last[pairs];
#pragma GCC unroll 4
  for (unsigned i = 0; i < pairs; ++i)
    {
      first[i] = load<Pair>(s + 16 * i);
      last[i] = load<Pair>(se - 16 * (i + 1));
    }
#pragma GCC unroll 4
  for (unsigned i = 0; i < pairs; ++i)
    {
      store(d + 16 * i, first[i]);
      store(de - 16 * (i + 1), last[i]);
    }
}

// 16 bytes of the pattern: one store pair.
void store_16(unsigned char *at, std::uint64_t v)
{
  store(at, v);
  store(at + 8, v);
}

// 64 bytes of the pattern: four store pairs.
void store_64(unsigned char *at, std::uint64_t v)
{
  store_16(at, v);
  store_16(at + 16, v);
  store_16(at + 32, v);
  store_16(at + 48, v);
}

// [p, end), 1 to 256 bytes, where the 64 bytes before end are the fill's
// whatever p: the last 64, the first 64 and between them what the length
// needs.
__attribute__((always_inline)) inline void store_up_to_256(unsigned char *p, unsigned char *end,
                                                           std::uint64_t v)
{
  std::size_t const n = static_cast<std::size_t>(end - p);
  store_64(end - 64, v);
  if (n <= 64)
    return;
  store_64(p, v);
  if (n <= 128)
    return;
  store_64(p + 64, v);
  if (n > 192)
    store_64(end - 128, v);
}

// [p, end), 1 to 512 bytes, as above: above 256 the first 256, then the rest.
__attribute__((always_inline)) inline void store_up_to_512(unsigned char *p, unsigned char *end,
                                                           std::uint64_t v)
{
  if (end - p > 256)
    {
#pragma GCC unroll 4
      for (unsigned i = 0; i < 256; i += 64)
        store_64(p + i, v);
      p += 256;
    }
  store_up_to_256(p, end, v);
}

constexpr int invalid_argument = 22; // EINVAL

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digit's value in bases up to 36; 36 or more for anything else.
unsigned digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z')
    return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z')
    return static_cast<unsigned>(c - 'A' + 10);
  return 36;
}

}

extern "C" {

// Hidden, as the image's own functions are: not one of the image's
// exported symbols.
__attribute__((visibility("hidden"))) void *picolibc_memmove(void *dest, const void *src,
                                                             std::size_t n);

void *memchr(const void *s, int c, std::size_t n)
{
  auto p = static_cast<const unsigned char *>(s);
  for (; n; --n, ++p)
    if (*p == static_cast<unsigned char>(c))
      return const_cast<unsigned char *>(p);
  return nullptr;
}

int memcmp(const void *a, const void *b, std::size_t n)
{
  auto p = static_cast<const unsigned char *>(a);
  auto q = static_cast<const unsigned char *>(b);
  for (; n; --n, ++p, ++q)
    if (*p != *q)
      return *p < *q ? -1 : 1;
  return 0;
}

// Up to 128 bytes, everything is loaded before anything is stored, which is
// right whichever way the source and the destination overlap: no test of
// the overlap, which picolibc's memmove spends 4 instructions on before it
// copies (bench/image-copies.bench.sh). Larger moves are its, where the
// test is small beside the copy.
void *memmove(void *dest, const void *src, std::size_t n)
{
  if (n > 128)
    return picolibc_memmove(dest, src, n);
  auto d = static_cast<unsigned char *>(dest);
  auto s = static_cast<const unsigned char *>(src);
  unsigned char *const de = d + n;
  const unsigned char *const se = s + n;
  if (n <= 16)
    {
      if (n >= 8)
        {
          auto const a = load<std::uint64_t>(s), b = load<std::uint64_t>(se - 8);
          store(d, a);
          store(de - 8, b);
        }
      else if (n & 4)
        {
          auto const a = load<std::uint32_t>(s), b = load<std::uint32_t>(se - 4);
          store(d, a);
          store(de - 4, b);
        }
      else if (n)
        {
          // 1 to 3 bytes: the first, the middle and the last.
          unsigned char const a = s[0], b = s[n / 2], c = se[-1];
          d[0] = a;
          d[n / 2] = b;
          de[-1] = c;
        }
      return dest;
    }
  if (n <= 32)
    move_ends<1>(d, de, s, se);
  else if (n <= 64)
    move_ends<2>(d, de, s, se);
  else if (n <= 96)
    move_ends<3>(d, de, s, se);
  else
    move_ends<4>(d, de, s, se);
  return dest;
}

// General registers only, like the rest of the image. Small sizes take a
// few stores that may overlap, chosen by testing one or two bits of the
// size; from 97 bytes on, 16-byte pairs of stores: the first and the last
// 64 bytes and as many between as the size needs up to 256 bytes, the same
// behind the first 256 up to 512, and rounds of 512 before that for more.
// Unaligned stores do the work of the byte loops a strict alignment would
// need: the firmware maps RAM as normal memory. Counted in instructions per
// call, this stays within 1.3 times the C library's routines, which store
// 32 bytes an instruction from SIMD registers that the image does not use
// (bench/image-copies.bench.sh).
void *memset(void *dest, int c, std::size_t n)
{
  auto d = static_cast<unsigned char *>(dest);
  unsigned char *const end = d + n;
  std::uint64_t const v = 0x0101010101010101ull * static_cast<unsigned char>(c);
  if (n < 16)
    {
      if (n & 8)
        {
          store(d, v);
          store(end - 8, v);
        }
      else if (n & 4)
        {
          store(d, static_cast<std::uint32_t>(v));
          store(end - 4, static_cast<std::uint32_t>(v));
        }
      else if (n)
        {
          d[0] = static_cast<unsigned char>(v);
          if (n & 2)
            store(end - 2, static_cast<std::uint16_t>(v));
        }
      return dest;
    }
  if (n <= 96)
    {
      // 16 to 96 bytes: the first and the last 16, 32 or 48 of them.
      store_16(d, v);
      store_16(end - 16, v);
      if (n & 64)
        {
          store_16(d + 16, v);
          store_16(d + 32, v);
          store_16(end - 32, v);
          store_16(end - 48, v);
        }
      else if (n & 32)
        {
          store_16(d + 16, v);
          store_16(end - 32, v);
        }
      return dest;
    }
  if (n <= 256)
    {
      store_up_to_256(d, end, v);
      return dest;
    }
  if (n <= 512)
    {
      store_up_to_512(d, end, v);
      return dest;
    }
  // Rounds of 512 while more are left, then the last 1 to 512 bytes.
  auto p = d;
  for (; end - p > 512; p += 512)
#pragma GCC unroll 32
    for (unsigned i = 0; i < 512; i += 16)
      store_16(p + i, v);
  store_up_to_512(p, end, v);
  return dest;
}

std::size_t strlen(const char *s)
{
  const char *p = s;
  while (*p)
    ++p;
  return static_cast<std::size_t>(p - s);
}

std::size_t strnlen(const char *s, std::size_t max)
{
  std::size_t n = 0;
  while (n < max && s[n])
    ++n;
  return n;
}

char *strchr(const char *s, int c)
{
  for (;; ++s)
    {
      if (*s == static_cast<char>(c))
        return const_cast<char *>(s);
      if (!*s)
        return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
  const char *last = nullptr;
  for (;; ++s)
    {
      if (*s == static_cast<char>(c))
        last = s;
      if (!*s)
        return const_cast<char *>(last);
    }
}

int strncmp(const char *a, const char *b, std::size_t n)
{
  for (; n; --n, ++a, ++b)
    {
      auto x = static_cast<unsigned char>(*a);
      auto y = static_cast<unsigned char>(*b);
      if (x != y)
        return x < y ? -1 : 1;
      if (!x)
        return 0;
    }
  return 0;
}

int strcmp(const char *a, const char *b) { return strncmp(a, b, static_cast<std::size_t>(-1)); }

char *strstr(const char *haystack, const char *needle)
{
  std::size_t n = strlen(needle);
  for (; *haystack; ++haystack)
    if (strncmp(haystack, needle, n) == 0)
      return const_cast<char *>(haystack);
  return n == 0 ? const_cast<char *>(haystack) : nullptr;
}

// C semantics: blanks, a sign, "0x" for base 16 or 0, a leading 0 for octal
// in base 0; an overflowing number gives ULONG_MAX and ERANGE.
unsigned long strtoul(const char *text, char **end, int base)
{
  const char *p = text;
  while (is_space(*p))
    ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;

  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')
      && digit_value(p[2]) < 16)
    {
      p += 2;
      base = 16;
    }
  else if (base == 0)
    base = *p == '0' ? 8 : 10;

  if (base < 2 || base > 36)
    {
      console_errno = invalid_argument;
      if (end)
        *end = const_cast<char *>(text);
      return 0;
    }

  auto b = static_cast<unsigned>(base);
  const char *digits = p;
  unsigned long value = 0;
  bool overflow = false;
  for (unsigned d; (d = digit_value(*p)) < b; ++p)
    {
      if (value > (ULONG_MAX - d) / b)
        overflow = true;
      else
        value = value * b + d;
    }

  if (end)
    *end = const_cast<char *>(p == digits ? text : p);
  if (overflow)
    {
      console_errno = range_error;
      return ULONG_MAX;
    }
  return negative ? 0 - value : value;
}
}
