// Lines on the mini UART and the watchdog reset, with nothing of the
// bootstrapper linked in: the test kernel reports on its own.
#include "report.h"

namespace {

constexpr std::uint64_t periph_base = 0x3f000000;
constexpr std::uint64_t uart_base = 0x3f215040;   // mini UART, register shift 2
constexpr unsigned uart_thr = 0 << 2;
constexpr unsigned uart_lsr = 5 << 2;
constexpr std::uint32_t lsr_thr_empty = 1u << 5;
constexpr std::uint32_t lsr_transmitter_idle = 1u << 6;
constexpr std::uint64_t pm_rstc = periph_base + 0x10001c;
constexpr std::uint64_t pm_wdog = periph_base + 0x100024;
constexpr std::uint32_t pm_password = 0x5a000000;
constexpr std::uint32_t rstc_wrcfg_mask = 0x30;
constexpr std::uint32_t rstc_wrcfg_full_reset = 0x20;
constexpr std::uint32_t wdog_ticks = 8;   // the watchdog fires almost at once

volatile std::uint32_t &reg(std::uint64_t addr)
{ return *reinterpret_cast<volatile std::uint32_t *>(addr); }

void put(char c)
{
  while (!(reg(uart_base + uart_lsr) & lsr_thr_empty))
    ;
  reg(uart_base + uart_thr) = static_cast<unsigned char>(c);
}

}

namespace Report {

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
  // Let the last line leave the transmitter first.
  while (!(reg(uart_base + uart_lsr) & lsr_transmitter_idle))
    ;
  reg(pm_wdog) = pm_password | wdog_ticks;
  std::uint32_t const rstc = reg(pm_rstc);
  reg(pm_rstc) = pm_password | (rstc & ~rstc_wrcfg_mask) | rstc_wrcfg_full_reset;
  for (;;)
    asm volatile("wfe");
}

}
