// The kernel options record of each node: finding and validating it, storing
// the kernel's command-line options, the platform's template, and filling the
// feature placeholders of the kernel info page. The bootstrapper stores the
// kernel's options without interpreting them.
#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "kernel/kernel_records.h"
#include "modules/elf.h"
#include "formats/le.h"
#include "kernel/init_kip.h"
#include "options/options.h"
#include "memory/phys.h"

namespace {

using Record = zq_kernel_options_t;

struct Kernel_option
{
  const char *name; // with its leading blank: matches only after a blank
  std::uint32_t flag;
  std::size_t field; // 0 for flag options
};

// Value options first, then flag options.
constexpr Kernel_option kernel_options[] = {
  {" -kmemsize", ZQ_KOPT_KMEMSIZE, offsetof(Record, kmemsize)},
  {" -tbuf_entries", ZQ_KOPT_TBUF_ENTRIES, offsetof(Record, tbuf_entries)},
  {" -out_buf", ZQ_KOPT_OUT_BUF, offsetof(Record, out_buf)},
  {" -wait", ZQ_KOPT_WAIT, 0},
  {" -serial_esc", ZQ_KOPT_SERIAL_ESC, 0},
  {" -noserial", ZQ_KOPT_NOSERIAL, 0},
  {" -noscreen", ZQ_KOPT_NOSCREEN, 0},
  {" -esc", ZQ_KOPT_ESC, 0},
  {" -nokdx", ZQ_KOPT_NOKDX, 0},
  {" -nohlt", ZQ_KOPT_NOHLT, 0},
  {" -apic", ZQ_KOPT_APIC, 0},
  {" -loadcnt", ZQ_KOPT_LOADCNT, 0},
  {" -watchdog", ZQ_KOPT_WATCHDOG, 0},
  {" -irq0", ZQ_KOPT_IRQ0, 0},
  {" -nosfn", ZQ_KOPT_NOSFN, 0},
  {" -kdx_never_stop", ZQ_KOPT_KDX_NEVER_STOP, 0},
};
constexpr unsigned value_options = 3;

constexpr const char *kdx_cmd_name = " -kdx_cmd";
constexpr const char *utest_opts_name = "-utest_opts=";
constexpr const char *placeholder_prefix = "utest_opts=";

// A record found through its program header lies where the kernel put it, on
// any byte: its fields are only ever copied out and in (Le::Field).
void or_flags(Record *record, std::uint32_t bits)
{
  Le::store(record, LE_FIELD(Record, flags), Le::load(record, LE_FIELD(Record, flags)) | bits);
}

bool is_separator(char c) { return c == ' ' || c == '='; }

// A signed number in C notation, saturating like the standard conversion.
// The digits must follow the sign directly: "- 5" and "-+5" read as 0.
std::int64_t read_signed_c_number(const char *text)
{
  while (is_white_space(*text))
    ++text;
  bool const negative = *text == '-';
  if (*text == '-' || *text == '+')
    ++text;
  if (*text < '0' || *text > '9')
    return 0;
  std::uint64_t const magnitude = read_c_number(text, nullptr);
  std::uint64_t const limit = negative ? (1ull << 63) : (1ull << 63) - 1;
  std::uint64_t const value = magnitude > limit ? limit : magnitude;
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// A kernel option's value: at the first occurrence of name (anywhere: the
// names carry their leading blank), when a blank or "=" follows it, the text
// after that separator; else nullptr.
const char *kernel_option_value(const char *cmdline, const char *name)
{
  const char *at = std::strstr(cmdline, name);
  if (!at)
    return nullptr;
  at += std::strlen(name);
  return is_separator(*at) ? at + 1 : nullptr;
}

void store_kdx_command(Record *record, const char *value)
{
  char *out = reinterpret_cast<char *>(record) + offsetof(Record, kdx_cmd);
  std::size_t n = 0;
  while (n < ZQ_KOPT_KDX_CMD_MAX && value[n] != ' ' && value[n] != '\0')
    {
      out[n] = value[n];
      ++n;
    }
  out[n] = '\0';
}

}

zq_kernel_options_t *find_kernel_options(Module_ref const &kernel, std::uint64_t offset,
                                         zq_kernel_info_t *kip, unsigned node)
{
  Elf_file elf;
  read_elf(kernel, &elf); // a file the reader refuses has no program header to go by
  Kernel_memory const &memory = loaded_kernel_memory();
  Record_place place;
  Boot_status status = find_options_record(elf, offset, node, Phys::addr(kip), memory, &place);
  if (status)
    panic("%s", Status_words(status).text);
  if (place.via_elf)
    Stdio::printf("  found node %u kernel options (via ELF) at %p\n", node,
                  reinterpret_cast<void *>(place.address));
  else
    Stdio::puts("  assuming kernel options directly following the KIP.");

  status = check_options_record(memory, place.address);
  if (status.code == Boot_status::Kopt_version)
    panic("%s: %lu, need %u", Status_words(status).text,
          static_cast<unsigned long>(
            Le::load(Phys::ptr<Record>(place.address), LE_FIELD(Record, version))),
          ZQ_KOPT_VERSION);
  if (status)
    panic("%s", Status_words(status).text);
  return Phys::ptr<Record>(place.address);
}

void parse_kernel_options(const char *cmdline, zq_kernel_options_t *record)
{
  for (unsigned i = value_options; i < sizeof kernel_options / sizeof kernel_options[0]; ++i)
    if (std::strstr(cmdline, kernel_options[i].name))
      or_flags(record, kernel_options[i].flag);

  for (unsigned i = 0; i < value_options; ++i)
    if (const char *value = kernel_option_value(cmdline, kernel_options[i].name))
      {
        or_flags(record, kernel_options[i].flag);
        Le::store<std::uint32_t>(reinterpret_cast<unsigned char *>(record)
                                   + kernel_options[i].field,
                                 static_cast<std::uint32_t>(read_signed_c_number(value)));
      }

  if (const char *value = kernel_option_value(cmdline, kdx_cmd_name))
    {
      or_flags(record, ZQ_KOPT_KDX_CMD);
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
  std::memcpy(reinterpret_cast<unsigned char *>(record) + offsetof(Record, serial),
              &options_template.serial, sizeof options_template.serial);
  or_flags(record, options_template.boot_flags);
}

void fill_feature_placeholders(const char *cmdline, zq_kernel_info_t *kip, std::size_t size)
{
  const char *option = find_option(cmdline, utest_opts_name);
  if (!option)
    return;
  const char *value = option + std::strlen(utest_opts_name);
  std::size_t n = 0;
  while (value[n] != '\0' && !is_white_space(value[n]))
    ++n;

  std::size_t const prefix = std::strlen(placeholder_prefix);
  for (std::size_t at = zq_kip_feature_strings_begin(kip), length;
       (length = zq_kip_version_string_length_within(kip, at, size)) != 0; at += length + 1)
    {
      char *s = reinterpret_cast<char *>(kip) + at;
      if (std::strncmp(s, placeholder_prefix, prefix) != 0)
        continue;
      std::size_t const room = length - prefix;
      std::memcpy(s + prefix, value, n < room ? n : room);
      if (n > room)
        Stdio::printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
                      utest_opts_name);
    }
}
