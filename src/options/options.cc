// Finding options in a command line and reading the numbers they carry.
#include "options/options.h"

#include <cstdlib>
#include <cstring>

Options_template options_template;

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
  // hexadecimal, "0" octal or decimal digits; a minus negates in unsigned
  // arithmetic ("-1" reads as all ones) and an overflow gives all ones.
  // unsigned long is 64 bits on the host and on AArch64 alike.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  char *stop;
  unsigned long const value = std::strtoul(text, &stop, 0);
  if (end)
    *end = stop;
  return value;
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
