#pragma once
// Command-line options of the bootstrapper and the kernel options record.

#include <cstdint>
#include "formats/status.h"
#include "zq-bootstrap/kernel_info.h"
#include "memory/region.h"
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

// The bootstrapper's options by the names find_option looks for: a word that
// begins with a name counts as that option.
namespace Boot_option {
constexpr char noserial[] = "-noserial";
constexpr char wait[] = "-wait";
constexpr char maxmem[] = "-maxmem=";
constexpr char mem[] = "-mem=";
constexpr char modaddr[] = "-modaddr";
constexpr char presetmem[] = "-presetmem=";
constexpr char reservefw[] = "-reservefw";
constexpr char passfdt[] = "-passfdt";
constexpr const char *all[] = {noserial, wait, maxmem, mem, modaddr, presetmem, reservefw, passfdt};
}

// The bootstrapper's command line, read once: what each option asks of the
// boot's steps, which do it in their order, and what the image builder's
// check holds an image against.
struct Boot_options
{
  const char *cmdline = ""; // never null; the "-mem=" banks are read from it
  bool noserial = false;
  bool wait = false;
  bool passfdt = false;
  bool reservefw = false;
  std::uint64_t ram_size_limit = Region_list::unlimited; // "-maxmem=" in bytes
  bool ram_given = false; // a well-formed "-mem=" bank replaces the board's RAM
  bool mod_addr_given = false;
  std::uint64_t mod_addr = 0;  // "-modaddr", not yet rounded to a page
  Boot_status mod_addr_status; // Modaddr_bogus: it reads as all ones
  bool preset = false;         // "-presetmem="
  std::uint8_t preset_byte = 0;
};
Boot_options read_boot_options(const char *cmdline);

// A "-mem=SIZE@START" bank of RAM.
struct Ram_bank
{
  std::uint64_t start;
  std::uint64_t size;
};
// The bank "SIZE@START" at text, as a "-mem=" gives it; false when it is
// not well-formed (a size of 0 or one that reads as all ones, no "@", a
// start that reads as all ones). *end lies past START.
bool read_ram_bank(const char *text, Ram_bank *bank, const char **end);
// The next well-formed "-mem=" bank at or after *from, which moves past it;
// malformed ones are passed over. False when there is none.
bool next_ram_bank(const char **from, Ram_bank *bank);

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
// "utest_opts=" feature placeholders, those that end within the page's first
// size bytes (the kernel's part of it).
void apply_options_template(zq_kernel_options_t *record);
void fill_feature_placeholders(const char *cmdline, zq_kernel_info_t *kip, std::size_t size);
