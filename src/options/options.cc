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

namespace {

// The text right after an option's name where find_option finds it (at a
// word's start), or nullptr when it is not given.
const char *text_after_option(const char *cmdline, const char *name)
{
  const char *at = find_option(cmdline, name);
  return at ? at + std::strlen(name) : nullptr;
}

// "-maxmem=" in MiB, decimal only; no digits read as 0.
std::uint64_t ram_size_limit(const char *cmdline)
{
  const char *p = text_after_option(cmdline, Boot_option::maxmem);
  if (!p)
    return Region_list::unlimited;
  std::uint64_t mib = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    mib = mib * 10 + static_cast<std::uint64_t>(*p - '0');
  return mib << 20;
}

}

bool read_ram_bank(const char *text, Ram_bank *bank, const char **end)
{
  const char *p;
  if (!parse_size(text, &bank->size, &p) || bank->size == 0 || *p != '@')
    return false;
  return parse_size(p + 1, &bank->start, end);
}

bool next_ram_bank(const char **from, Ram_bank *bank)
{
  // Each search starts right behind the previous "-mem=", which counts as
  // the start of a word.
  while (const char *opt = find_option(*from, Boot_option::mem))
    {
      *from = opt + std::strlen(Boot_option::mem);
      const char *end;
      if (read_ram_bank(*from, bank, &end))
        return true;
    }
  return false;
}

Boot_options read_boot_options(const char *cmdline)
{
  Boot_options o;
  o.cmdline = cmdline ? cmdline : "";
  o.noserial = find_option(o.cmdline, Boot_option::noserial);
  o.wait = find_option(o.cmdline, Boot_option::wait);
  o.passfdt = find_option(o.cmdline, Boot_option::passfdt);
  o.reservefw = find_option(o.cmdline, Boot_option::reservefw);
  o.ram_size_limit = ram_size_limit(o.cmdline);
  const char *from = o.cmdline;
  Ram_bank bank;
  o.ram_given = next_ram_bank(&from, &bank);
  if (const char *p = text_after_option(o.cmdline, Boot_option::modaddr))
    {
      // One separator character follows the name, whatever it is.
      o.mod_addr_given = true;
      o.mod_addr = *p ? read_c_number(p + 1, nullptr) : 0;
      if (o.mod_addr == ~0ull)
        o.mod_addr_status = {Boot_status::Modaddr_bogus, Boot_status::no_module, o.mod_addr};
    }
  const char *p = text_after_option(o.cmdline, Boot_option::presetmem);
  o.preset = p != nullptr;
  o.preset_byte = p ? static_cast<std::uint8_t>(read_c_number(p, nullptr)) : 0;
  return o;
}
