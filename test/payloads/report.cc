// Lines on the described serial port and the watchdog reset, with nothing
// of the bootstrapper linked in: the test kernel reports on its own.
#include "report.h"

namespace {

constexpr std::uint64_t mini_uart_offset = 0x215040; // in the peripheral window
constexpr unsigned uart_thr = 0;
constexpr unsigned uart_lsr = 5;
constexpr std::uint32_t lsr_thr_empty = 1u << 5;
constexpr std::uint32_t lsr_transmitter_idle = 1u << 6;
constexpr std::uint64_t pm_rstc = 0x10001c; // in the peripheral window
constexpr std::uint64_t pm_wdog = 0x100024;
constexpr std::uint32_t pm_password = 0x5a000000;
constexpr std::uint32_t rstc_wrcfg_mask = 0x30;
constexpr std::uint32_t rstc_wrcfg_full_reset = 0x20;
constexpr std::uint32_t wdog_ticks = 8; // the watchdog fires almost at once

std::uint64_t uart_base = 0;
unsigned uart_shift = 0;

volatile std::uint32_t &reg(std::uint64_t addr)
{
  return *reinterpret_cast<volatile std::uint32_t *>(addr);
}

volatile std::uint32_t &uart(unsigned n)
{
  return reg(uart_base + (std::uint64_t(n) << uart_shift));
}

void put(char c)
{
  if (!uart_base)
    return;
  while (!(uart(uart_lsr) & lsr_thr_empty))
    ;
  uart(uart_thr) = static_cast<unsigned char>(c);
}

}

namespace Report {

void use_port(std::uint64_t base, unsigned shift)
{
  uart_base = base;
  uart_shift = shift;
}

void text(const char *s)
{
  while (*s)
    put(*s++);
}

void hex(std::uint64_t v)
{
  char digits[16];
  int n = 0;
  do
    {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    }
  while (v);
  text("0x");
  while (n)
    put(digits[--n]);
}

void dec(std::uint64_t v)
{
  char digits[20];
  int n = 0;
  do
    {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  while (v);
  while (n)
    put(digits[--n]);
}

void quoted(const char *s)
{
  put('"');
  for (; *s; ++s)
    put(*s < ' ' || *s > '~' ? '?' : *s);
  put('"');
}

void end_line()
{
  put('\r');
  put('\n');
}

void reset_board()
{
  if (uart_base > mini_uart_offset)
    {
      std::uint64_t const periph_base = uart_base - mini_uart_offset;
      // Let the last line leave the transmitter first.
      while (!(uart(uart_lsr) & lsr_transmitter_idle))
        ;
      reg(periph_base + pm_wdog) = pm_password | wdog_ticks;
      std::uint32_t const rstc = reg(periph_base + pm_rstc);
      reg(periph_base + pm_rstc) = pm_password | (rstc & ~rstc_wrcfg_mask) | rstc_wrcfg_full_reset;
    }
  for (;;)
    asm volatile("wfe");
}

}
