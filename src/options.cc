// Finding options in a command line and reading the numbers they carry.
#include "options.h"

#include <cstring>

Options_template options_template;

namespace {

// Value of c as a digit of any base up to 16, or 16 when it is none.
unsigned digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

}

bool is_white_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *find_option(const char *text, const char *name)
{
  for (const char *p = std::strstr(text, name); p; p = std::strstr(p + 1, name))
    if (p == text || is_white_space(p[-1]))
      return p;
  return nullptr;
}

std::uint64_t read_c_number(const char *text, const char **end)
{
  // The standard conversion with base 0: white space, a sign, then "0x"
  // hexadecimal, "0" octal or decimal digits. A minus negates in unsigned
  // arithmetic, so "-1" reads as all ones.
  const char *p = text;
  while (is_white_space(*p))
    ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;

  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16)
  {
    base = 16;
    p += 2;
  }
  else if (p[0] == '0')
    base = 8;

  const char *digits = p;
  std::uint64_t value = 0;
  bool overflow = false;
  for (unsigned d; (d = digit_value(*p)) < base; ++p)
  {
    if (value > (~0ull - d) / base)
      overflow = true;
    value = value * base + d;
  }

  if (p == digits)
  {
    if (end)
      *end = text;
    return 0;
  }
  if (end)
    *end = p;
  if (overflow)
    return ~0ull;
  return negative ? 0 - value : value;
}

bool parse_size(const char *text, std::uint64_t *value, const char **end)
{
  const char *p;
  std::uint64_t v = read_c_number(text, &p);
  if (v == ~0ull)
  {
    *value = v;
    return false;
  }

  unsigned shift = 0;
  switch (*p)
  {
  case 'G': shift = 30; break;
  case 'M': shift = 20; break;
  case 'K':
  case 'k': shift = 10; break;
  default: break;
  }
  if (shift)
    ++p;

  *value = v << shift;
  *end = p;
  return true;
}
