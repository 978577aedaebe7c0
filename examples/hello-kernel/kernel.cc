// hello-kernel: the smallest kernel the bootstrapper starts, to copy from.
//
// What makes it bootable is data, not code: a kernel info page and a kernel
// options record (src/formats/kernel_info.h), each found through a program
// header of its own (kernel.ld). The bootstrapper fills both and then calls
// _start (start.S). The kernel prints a line and the module list on the
// serial port the options record names, then waits for ever.
#include <cstddef>
#include <cstdint>
#include "formats/kernel_info.h"

using Kip = zq_kernel_info_t;
using Options = zq_kernel_options_t;

namespace {

// The kernel's own layout of its info page: the version strings at 0x300
// (position byte 0x30) and the memory descriptors from 0x400 to the page's
// end, both behind the fixed part the bootstrapper owns.
constexpr std::uint8_t strings_position = 0x30;
constexpr std::uint32_t descriptors_at = 0x400;
// The version text, then the feature strings (none here; "arm:hyp" would
// demand EL2), ended by an empty string.
constexpr char version_strings[] = "hello-kernel 1.0\0";

constexpr void put(unsigned char *b, std::size_t at, std::uint64_t v, unsigned n)
{
  for (unsigned i = 0; i < n; ++i)
    b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get(const unsigned char *b, std::size_t at, unsigned n)
{
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i)
    v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

struct alignas(4096) Info_page
{
  unsigned char b[Kip::page_size];
};
struct alignas(8) Options_record
{
  unsigned char b[Options::size];
};

constexpr Info_page make_info_page()
{
  Info_page p{};
  put(p.b, Kip::magic, Kip::magic_value, 4);
  put(p.b, Kip::version, Kip::version_value, 4);
  p.b[Kip::version_strings] = strings_position;
  p.b[Kip::node] = 0;
  put(p.b, Kip::descriptor_offset, descriptors_at, 4);
  for (std::size_t i = 0; i < sizeof version_strings; ++i)
    p.b[16 * strings_position + i] = static_cast<unsigned char>(version_strings[i]);
  return p;
}

constexpr Options_record make_options()
{
  Options_record o{};
  put(o.b, Options::magic, Options::magic_value, 4);
  put(o.b, Options::version, Options::version_value, 4);
  put(o.b, Options::node, 0, 4);
  return o;
}

__attribute__((section(".kip"), used)) Info_page info_page = make_info_page();
__attribute__((section(".kopt"), used)) Options_record options = make_options();

// The serial port as the options record describes it: 16550-compatible
// registers, register n at base + (n << shift). That is the mini UART of the
// Raspberry Pi 3 and 4, which the bootstrapper has already set to 115200
// baud. (The Raspberry Pi 5's port is a PL011, with another register layout.)
constexpr unsigned uart_thr = 0; // transmit holding register
constexpr unsigned uart_lsr = 5; // line status register
constexpr std::uint32_t lsr_thr_empty = 1u << 5;

std::uint64_t uart_base;
unsigned uart_shift;

volatile std::uint32_t &uart(unsigned n)
{
  return *reinterpret_cast<volatile std::uint32_t *>(uart_base + (std::uint64_t(n) << uart_shift));
}

void put_char(char c)
{
  while (!(uart(uart_lsr) & lsr_thr_empty))
    ;
  uart(uart_thr) = static_cast<unsigned char>(c);
}

void print(const char *s)
{
  for (; *s; ++s)
    {
      if (*s == '\n')
        put_char('\r');
      put_char(*s);
    }
}

void print_hex(std::uint64_t v)
{
  print("0x");
  for (int shift = 60; shift >= 0; shift -= 4)
    if (v >> shift || shift == 0)
      put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

const char *kind_name(std::uint64_t kind)
{
  switch (kind)
    {
    case 1: return "kernel";
    case 2: return "root pager";
    case 3: return "root task";
    default: return "module";
    }
}

}

extern "C" [[noreturn]] void kernel_main()
{
  uart_base = get(options.b, Options::uart_base, 8);
  uart_shift = options.b[Options::uart_reg_shift];

  print("hello-kernel: entered; the bootstrapper handed over these modules:\n");
  // The info page's user pointer holds the module information block, which
  // is meant for the root task; any kernel may read it too.
  auto const *mbi
    = reinterpret_cast<const zqutil_zqmod_info *>(get(info_page.b, Kip::user_pointer, 8));
  auto const *mods = reinterpret_cast<const zqutil_zqmod *>(mbi->mods_addr);
  for (std::uint32_t i = 0; i < mbi->mods_count; ++i)
    {
      print("  ");
      print_hex(mods[i].start);
      print("-");
      print_hex(mods[i].end);
      print(" ");
      print(kind_name(mods[i].flags));
      print(": ");
      print(reinterpret_cast<const char *>(mods[i].cmdline));
      print("\n");
    }
  print("hello-kernel: done\n");
  for (;;)
    asm volatile("wfe");
}
