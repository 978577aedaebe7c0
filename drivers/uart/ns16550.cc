#include "uart/ns16550.h"
#include "uart/mmio_register_block.h"

namespace {

// Register numbers (the board gives the stride as the block's shift).
enum : unsigned
{
  RBR = 0,
  THR = 0,
  DLL = 0, // DLL while LCR bit 7 is set
  IER = 1,
  DLM = 1, // DLM while LCR bit 7 is set
  IIR = 2,
  FCR = 2,
  LCR = 3,
  MCR = 4,
  LSR = 5,
  MSR = 6,
};

constexpr std::uint8_t lsr_data_ready = 1u << 0;
constexpr std::uint8_t lsr_thre = 1u << 5; // transmit holding register empty
constexpr std::uint8_t lsr_temt = 1u << 6; // transmitter empty

constexpr std::uint8_t lcr_dlab = 0x80;
constexpr std::uint8_t lcr_8n1 = 0x03;
constexpr std::uint8_t mcr_dtr_rts = 0x03;
constexpr std::uint8_t fcr_fifo_enable = 0x01;
// The four interrupt enable bits; cleared while the driver polls.
constexpr std::uint8_t ier_keep = 0xf0;

constexpr unsigned long max_drained_bytes = 5000000;
constexpr unsigned long max_thre_reads = 3000001;
constexpr unsigned long max_temt_reads = 5000001;

}

bool Ns16550_uart::start(Mmio_register_block *regs)
{
  _regs = regs;
  _regs->write8(IER, _ier_bits);
  _regs->write8(MCR, _mcr_bits | mcr_dtr_rts);
  _regs->write8(FCR, _fcr_bits | fcr_fifo_enable);
  _regs->write8(LCR, lcr_8n1);
  // Reading clears whatever the status registers latched before.
  _regs->read8(MSR);
  _regs->read8(IIR);
  _regs->read8(RBR);
  _regs->read8(LSR);
  // Drop what the receiver still holds, bounded against a line that never stops.
  for (unsigned long n = 0; (_regs->read8(LSR) & lsr_data_ready) && n < max_drained_bytes; ++n)
    _regs->read8(RBR);
  return true;
}

bool Ns16550_uart::set_mode(std::uint32_t mode, std::uint32_t baud)
{
  std::uint8_t lcr = _regs->read8(LCR);
  if (baud != no_change && _base_rate)
    {
      std::uint64_t divisor = _base_rate / baud;
      _regs->write8(LCR, lcr | lcr_dlab);
      _regs->write8(DLL, divisor & 0xff);
      _regs->write8(DLM, (divisor >> 8) & 0xff);
      _regs->write8(LCR, lcr);
    }
  if (mode != no_change)
    _regs->write8(LCR, mode & 0x7f);
  return true;
}

bool Ns16550_uart::char_ready() { return _regs->read8(LSR) & lsr_data_ready; }

int Ns16550_uart::read_char(bool blocking)
{
  if (!blocking && !char_ready())
    return -1;
  std::uint8_t saved_ier = _regs->read8(IER);
  _regs->write8(IER, saved_ier & ier_keep);
  while (!char_ready())
    ;
  std::uint8_t value = _regs->read8(RBR);
  _regs->write8(IER, saved_ier);
  return value;
}

int Ns16550_uart::write(const char *bytes, unsigned long count, bool blocking)
{
  std::uint8_t saved_ier = _regs->read8(IER);
  _regs->write8(IER, saved_ier & ier_keep);
  for (unsigned long i = 0; i < count; ++i)
    {
      if (!blocking && !(_regs->read8(LSR) & lsr_thre))
        {
          _regs->write8(IER, saved_ier);
          return static_cast<int>(i);
        }
      // A transmitter that never drains gets the byte anyway.
      _regs->poll8(LSR, lsr_thre, lsr_thre, max_thre_reads);
      _regs->write8(THR, static_cast<std::uint8_t>(bytes[i]));
    }
  if (blocking)
    _regs->poll8(LSR, lsr_temt, lsr_temt, max_temt_reads);
  _regs->write8(IER, saved_ier);
  return static_cast<int>(count);
}
