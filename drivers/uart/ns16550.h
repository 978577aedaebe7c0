#pragma once
// 16550-compatible register set with byte registers at a stride (the
// auxiliary mini UART of the BCM283x/BCM2711), polled.

#include "console/uart.h"

class Ns16550_uart : public Uart
{
public:
  // base_rate 0: the baud rate is never programmed.
  Ns16550_uart(std::uint64_t base_rate, std::uint8_t ier_bits, std::uint8_t mcr_bits,
               std::uint8_t fcr_bits)
  : _base_rate(base_rate), _ier_bits(ier_bits), _mcr_bits(mcr_bits), _fcr_bits(fcr_bits)
  {}

  bool start(Mmio_register_block *regs) override;
  bool set_mode(std::uint32_t mode, std::uint32_t baud) override;
  int read_char(bool blocking) override;
  bool char_ready() override;
  int write(const char *bytes, unsigned long count, bool blocking) override;

private:
  std::uint64_t _base_rate;
  std::uint8_t _ier_bits;
  std::uint8_t _mcr_bits;
  std::uint8_t _fcr_bits;
};
