// String and memory functions for the image's code and for libfdt.
// memcpy and memmove are picolibc's optimised routines, linked in as they
// are (mk/aarch64/image.cmake); the firmware library's byte loops of memcpy
// and memset give way to them and to memset here.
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

// 16 bytes of the pattern: one store pair.
void store_16(unsigned char *at, std::uint64_t v)
{
  store(at, v);
  store(at + 8, v);
}

// [p, end) in `chunks` of 16 bytes, 1 to 16 of them: all but the last from p
// on, the last from the end, over the one before where the bytes are not a
// multiple of 16. One jump into the row.
__attribute__((always_inline)) inline void store_chunks(unsigned char *p, unsigned char *end,
                                                        std::size_t chunks, std::uint64_t v)
{
  switch (chunks)
    {
    case 16: store_16(p + 224, v); [[fallthrough]];
    case 15: store_16(p + 208, v); [[fallthrough]];
    case 14: store_16(p + 192, v); [[fallthrough]];
    case 13: store_16(p + 176, v); [[fallthrough]];
    case 12: store_16(p + 160, v); [[fallthrough]];
    case 11: store_16(p + 144, v); [[fallthrough]];
    case 10: store_16(p + 128, v); [[fallthrough]];
    case 9: store_16(p + 112, v); [[fallthrough]];
    case 8: store_16(p + 96, v); [[fallthrough]];
    case 7: store_16(p + 80, v); [[fallthrough]];
    case 6: store_16(p + 64, v); [[fallthrough]];
    case 5: store_16(p + 48, v); [[fallthrough]];
    case 4: store_16(p + 32, v); [[fallthrough]];
    case 3: store_16(p + 16, v); [[fallthrough]];
    case 2: store_16(p, v); [[fallthrough]];
    default: store_16(end - 16, v);
    }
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

// Fills whole 64-bit words from the first 8-byte boundary on, eight to a
// round (four paired stores), so that large fills (module slots, bss,
// presetting) go at the speed of the stores; the bytes before and after go
// one at a time. General registers only, like the rest of the image.
// Small sizes take a few stores that may overlap, chosen by testing one or
// two bits of the size; from 97 bytes on 16-byte pairs of stores, one jump
// into a row of them for up to 256 bytes, rounds of 256 from an aligned
// address on before that for more. Unaligned stores do the work of the byte loops a strict alignment
// would need: the firmware maps RAM as normal memory. Counted in
// instructions per call, this keeps within a third of the C library's
// routines, which store 32 bytes an instruction from SIMD registers that the
// image does not use (bench/image-copies.bench.sh).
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
      store_chunks(d, end, (n + 15) / 16, v);
      return dest;
    }
  // The first 16 bytes, then from the next 16-byte boundary on in rounds of
  // 256 while more are left, then the rest.
  store_16(d, v);
  auto p = reinterpret_cast<unsigned char *>((reinterpret_cast<std::uintptr_t>(d) + 16)
                                             & ~std::uintptr_t(15));
  for (; end - p > 256; p += 256)
#pragma GCC unroll 16
    for (unsigned i = 0; i < 256; i += 16)
      store_16(p + i, v);
  store_chunks(p, end, static_cast<std::size_t>(end - p + 15) / 16, v);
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
