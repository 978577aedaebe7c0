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

constexpr int range_error = 34;      // ERANGE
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
void *memset(void *dest, int c, std::size_t n)
{
  using Word = std::uint64_t __attribute__((may_alias));
  auto d = static_cast<unsigned char *>(dest);
  auto byte = static_cast<unsigned char>(c);
  for (; n && (reinterpret_cast<std::uintptr_t>(d) & 7); --n)
    *d++ = byte;

  Word pattern = 0x0101010101010101ull * byte;
  auto w = reinterpret_cast<Word *>(d);
  for (; n >= 64; n -= 64, w += 8)
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i)
      w[i] = pattern;
  for (; n >= 8; n -= 8)
    *w++ = pattern;

  for (d = reinterpret_cast<unsigned char *>(w); n; --n)
    *d++ = byte;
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
