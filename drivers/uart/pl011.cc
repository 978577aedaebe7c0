#include "uart/pl011.h"
#include "uart/mmio_register_block.h"

namespace {

// Registers, as byte offsets (the board maps them with shift 0).
enum : unsigned
{
  DR = 0x00,    // data; a read carries the error flags in bits 8-11
  ECR = 0x04,   // receive status / error clear
  FR = 0x18,    // flags
  IBRD = 0x24,  // integer baud divisor
  FBRD = 0x28,  // fractional baud divisor, 6 bits
  LCR_H = 0x2c, // line control
  CR = 0x30,    // control
  IMSC = 0x38,  // interrupt mask
};

constexpr std::uint32_t fr_busy = 1u << 3;
constexpr std::uint32_t fr_rxfe = 1u << 4;
constexpr std::uint32_t fr_txff = 1u << 5;

constexpr std::uint32_t cr_enable_rx_tx = 0x301;
constexpr std::uint32_t lcr_8n1 = 0x60;
constexpr std::uint32_t lcr_8n1_fifo = 0x70;

constexpr unsigned long max_flag_reads = 3000001;
constexpr std::uint32_t start_baud = 115200;

}

bool Pl011_uart::start(Mmio_register_block *regs)
{
  _regs = regs;
  _regs->write32(CR, cr_enable_rx_tx);
  if (_base_clock)
    set_rate(start_baud);
  _regs->write32(LCR_H, lcr_8n1); // also latches the divisor
  _regs->write32(IMSC, 0);
  wait_until_idle();
  return true;
}

// The divisor takes effect with the next LCR_H write, which both callers do next.
void Pl011_uart::set_rate(std::uint32_t baud)
{
  std::uint32_t divisor = (4 * _base_clock) / baud; // 64ths of the integer divisor
  _regs->write32(FBRD, divisor & 0x3f);
  _regs->write32(IBRD, divisor >> 6);
}

void Pl011_uart::wait_until_idle() { _regs->poll32(FR, fr_busy, 0, max_flag_reads); }

bool Pl011_uart::set_mode(std::uint32_t, std::uint32_t baud)
{
  std::uint32_t saved = _regs->read32(CR);
  _regs->write32(CR, 0);
  if (_base_clock)
    set_rate(baud);
  _regs->write32(LCR_H, lcr_8n1_fifo);
  _regs->write32(CR, saved);
  return true;
}

bool Pl011_uart::char_ready() { return !(_regs->read32(FR) & fr_rxfe); }

int Pl011_uart::read_char(bool blocking)
{
  while (!char_ready())
    if (!blocking)
      return -1;
  std::uint32_t value = _regs->read32(DR); // error flags included
  _regs->write32(ECR, 0xff);
  return static_cast<int>(value);
}

int Pl011_uart::write(const char *bytes, unsigned long count, bool blocking)
{
  for (unsigned long i = 0; i < count; ++i)
    {
      if (!blocking && (_regs->read32(FR) & fr_txff))
        return static_cast<int>(i);
      // A transmitter that never drains gets the byte anyway.
      _regs->poll32(FR, fr_txff, 0, max_flag_reads);
      _regs->write32(DR, static_cast<unsigned char>(bytes[i]));
    }
  if (blocking)
    wait_until_idle();
  return static_cast<int>(count);
}
