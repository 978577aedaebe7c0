#pragma once
// ARM PrimeCell PL011, polled. Registers are byte offsets, all 32-bit.

#include "console/uart.h"

class Pl011_uart : public Uart
{
public:
  // base_clock 0: the baud rate is never programmed.
  explicit Pl011_uart(std::uint32_t base_clock) : _base_clock(base_clock) {}

  bool start(Mmio_register_block *regs) override;
  bool set_mode(std::uint32_t mode, std::uint32_t baud) override;
  int read_char(bool blocking) override;
  bool char_ready() override;
  int write(const char *bytes, unsigned long count, bool blocking) override;

private:
  void set_rate(std::uint32_t baud);
  void wait_until_idle();

  std::uint32_t _base_clock;
};
