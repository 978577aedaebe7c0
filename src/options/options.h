#pragma once
// Command-line options of the bootstrapper and the kernel options record.

#include <cstdint>
#include "zq-bootstrap/kernel_info.h"
#include "modules/boot_modules.h"

// Blank, tab, line feed, vertical tab, form feed or carriage return.
bool is_white_space(char c);

// Position of the option in text (word-start rule), or nullptr.
const char *find_option(const char *text, const char *name);

// size[G|M|K|k]; false when the number reads as all ones.
bool parse_size(const char *text, std::uint64_t *value, const char **end);

// Reads an unsigned number in C notation (base 0, leading white space
// allowed); saturates to all ones on overflow. *end past the last digit.
std::uint64_t read_c_number(const char *text, const char **end);

// The options template: boot flags and the serial-port description that every
// node's kernel options record receives.
struct Options_template
{
  std::uint32_t boot_flags; // ZQ_KOPT_NOSERIAL, ZQ_KOPT_SERIAL, ZQ_KOPT_SERIAL_IRQ
  zq_serial_port_t serial;
};
extern Options_template options_template;

zq_kernel_options_t *find_kernel_options(Module_ref const &kernel, std::uint64_t offset,
                                         zq_kernel_info_t *kip, unsigned node);
void parse_kernel_options(const char *cmdline, zq_kernel_options_t *record);
// The rest of a node's options step: the template's serial description and
// boot flags into the record, then "-utest_opts=" into the kernel info page's
// "utest_opts=" feature placeholders.
void apply_options_template(zq_kernel_options_t *record);
void fill_feature_placeholders(const char *cmdline, zq_kernel_info_t *kip);
