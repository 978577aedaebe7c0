// The kernel options record of each node: finding and validating it, storing
// the kernel's command-line options, the platform's template, and filling the
// feature placeholders of the kernel info page. The bootstrapper stores the
// kernel's options without interpreting them.
#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "elf.h"
#include "formats/le.h"
#include "options.h"
#include "phys.h"

namespace {

using Record = zq_kernel_options_t;

// A row serves parse_kernel_options twice: flag marks the option as given, and field is the byte
// offset in the record where a value option's number goes. The leading blank in name keeps " -esc"
// from matching inside " -serial_esc".
struct Kernel_option
{
  const char *name; // with its leading blank: matches only after a blank
  std::uint32_t flag;
  std::size_t field; // 0 for flag options
};

// Value options first, then flag options.
constexpr Kernel_option kernel_options[] = {
  {" -kmemsize", Record::flag_kmemsize, Record::kmemsize},
  {" -tbuf_entries", Record::flag_tbuf_entries, Record::tbuf_entries},
  {" -out_buf", Record::flag_out_buf, Record::out_buf},
  {" -wait", 0x1, 0},
  {" -serial_esc", 0x2, 0},
  {" -noserial", 0x4, 0},
  {" -noscreen", 0x8, 0},
  {" -esc", 0x10, 0},
  {" -nokdx", 0x20, 0},
  {" -nohlt", 0x80, 0},
  {" -apic", 0x100, 0},
  {" -loadcnt", 0x200, 0},
  {" -watchdog", 0x400, 0},
  {" -irq0", 0x2000, 0},
  {" -nosfn", 0x8000, 0},
  {" -kdx_never_stop", 0x10000, 0},
};
// parse_kernel_options splits the table at this index, so a new value option must go before the
// first flag row and raise this count.
constexpr unsigned value_options = 3;

constexpr const char *kdx_cmd_name = " -kdx_cmd";
constexpr const char *utest_opts_name = "-utest_opts=";
constexpr const char *placeholder_prefix = "utest_opts=";

void or_flags(Record *record, std::uint32_t bits)
{
  unsigned char *flags = record->bytes + Record::flags;
  Le::store<std::uint32_t>(flags, Le::load<std::uint32_t>(flags) | bits);
}

bool is_separator(char c) { return c == ' ' || c == '='; }

// A signed number in C notation, saturating like the standard conversion.
// The digits must follow the sign directly: "- 5" and "-+5" read as 0.
std::int64_t read_signed_c_number(const char *text)
{
  // White space and sign are consumed here because read_c_number would negate in unsigned
  // arithmetic and hide the sign from the range check.
  while (is_white_space(*text))
    ++text;
  bool const negative = *text == '-';
  if (*text == '-' || *text == '+')
    ++text;
  // Requiring a digit here stops read_c_number from accepting a second sign or more white space.
  // "0x10" still passes through its leading zero.
  if (*text < '0' || *text > '9')
    return 0;
  std::uint64_t const magnitude = read_c_number(text, nullptr);
  // The negative range reaches one further than the positive one, hence two limits.
  std::uint64_t const limit = negative ? (1ull << 63) : (1ull << 63) - 1;
  std::uint64_t const value = magnitude > limit ? limit : magnitude;
  // Negating while still unsigned avoids signed overflow at the lowest value. For "-5", 0 - 5
  // wraps to 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// The first occurrence of name, when a blank or "=" follows it: the text after
// that separator; else nullptr.
const char *option_value(const char *cmdline, const char *name)
{
  const char *at = std::strstr(cmdline, name);
  if (!at)
    return nullptr;
  at += std::strlen(name);
  // A name that ends the command line has no separator and counts as absent. With a separator but
  // nothing after it, the result is an empty string, which reads as the number 0.
  return is_separator(*at) ? at + 1 : nullptr;
}

void store_kdx_command(Record *record, const char *value)
{
  char *out = reinterpret_cast<char *>(record->bytes + Record::kdx_cmd);
  std::size_t n = 0;
  while (n < Record::kdx_cmd_max && value[n] != ' ' && value[n] != '\0')
    {
      out[n] = value[n];
      ++n;
    }
  out[n] = '\0';
}

// The record at address, when all its bytes lie in the kernel's loaded
// memory; the kernel's headers say where it is, and nothing outside the
// kernel is its to give.
Record *checked_record(std::uint64_t address)
{
  if (address > ~0ull - (Record::size - 1)
      || !regions.covers(Region(address, address + Record::size - 1), Region::Kern))
    panic("Kernel options record at %lx lies outside the kernel's memory",
          static_cast<unsigned long>(address));
  return Phys::ptr<Record>(address);
}

}

zq_kernel_options_t *find_kernel_options(Module_ref const &kernel, std::uint64_t offset,
                                         zq_kernel_info_t *kip, unsigned node)
{
  Class_search segment{Segment::class_kernel_options << Segment::class_shift};
  const char *error = nullptr;
  Record *record = nullptr;
  if (walk_segments(kernel, find_segment_of_class, &segment, &error, nullptr) == 1)
    {
      std::uint64_t start = segment.phys + offset;
      for (std::uint64_t left = segment.mem_size; left >= Record::size;
           left -= Record::size, start += Record::size)
        {
          Record *candidate = checked_record(start);
          if (Le::load<std::uint32_t>(candidate->bytes + Record::node) == node)
            {
              record = candidate;
              Stdio::printf("  found node %u kernel options (via ELF) at %p\n", node,
                            reinterpret_cast<void *>(start));
              break;
            }
        }
      if (!record)
        panic("Cannot find node in kernel options page");
    }
  else
    {
      Stdio::puts("  assuming kernel options directly following the KIP.");
      record = checked_record(round_up_to_page(Phys::addr(kip) + zq_kernel_info_t::fixed_size));
    }

  if (Le::load<std::uint32_t>(record->bytes + Record::magic) != Record::magic_value)
    panic("Could not find kernel options page");
  std::uint32_t const version = Le::load<std::uint32_t>(record->bytes + Record::version);
  if (version != Record::version_value)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u",
          static_cast<unsigned long>(version), static_cast<unsigned>(Record::version_value));
  return record;
}

void parse_kernel_options(const char *cmdline, zq_kernel_options_t *record)
{
  for (unsigned i = value_options; i < sizeof kernel_options / sizeof kernel_options[0]; ++i)
    if (std::strstr(cmdline, kernel_options[i].name))
      or_flags(record, kernel_options[i].flag);

  for (unsigned i = 0; i < value_options; ++i)
    if (const char *value = option_value(cmdline, kernel_options[i].name))
      {
        or_flags(record, kernel_options[i].flag);
        Le::store<std::uint32_t>(record->bytes + kernel_options[i].field,
                                 static_cast<std::uint32_t>(read_signed_c_number(value)));
      }

  if (const char *value = option_value(cmdline, kdx_cmd_name))
    {
      or_flags(record, Record::flag_kdx_cmd);
      store_kdx_command(record, value);
    }

  if (std::strstr(cmdline, "-comport") || std::strstr(cmdline, "-comspeed")
      || std::strstr(cmdline, "-comirq"))
    Stdio::puts("WARNING: Command line options -comport, -comspeed and -comirq\n"
                "         have been moved to bootstrap and are shared between\n"
                "         Ombrel and bootstrap now. Please remove them from\n"
                "         your Ombrel command line, they do not have an effect\n"
                "         there.");
}

void apply_options_template(zq_kernel_options_t *record)
{
  std::memcpy(record->bytes + Record::serial, options_template.serial, Record::serial_size);
  or_flags(record, options_template.boot_flags);
}

void fill_feature_placeholders(const char *cmdline, zq_kernel_info_t *kip)
{
  const char *option = find_option(cmdline, utest_opts_name);
  if (!option)
    return;
  const char *value = option + std::strlen(utest_opts_name);
  std::size_t n = 0;
  while (value[n] != '\0' && !is_white_space(value[n]))
    ++n;

  // Past the kernel's version text; a list that begins with its empty end
  // string holds no placeholders.
  std::size_t at = kip->version_strings_begin();
  std::size_t length = kip->version_string_length(at);
  if (!length)
    return;
  std::size_t const prefix = std::strlen(placeholder_prefix);
  for (at += length + 1; (length = kip->version_string_length(at)) != 0; at += length + 1)
    {
      char *s = reinterpret_cast<char *>(kip->bytes + at);
      if (std::strncmp(s, placeholder_prefix, prefix) != 0)
        continue;
      std::size_t const room = length - prefix;
      std::memcpy(s + prefix, value, n < room ? n : room);
      if (n > room)
        Stdio::printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
                      utest_opts_name);
    }
}
