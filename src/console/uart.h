#pragma once
// The console device interface shared by the firmware console and the serial
// drivers.

#include <cstdint>

class Mmio_register_block;

class Uart
{
public:
  // Value for the mode or the baud rate of set_mode: leave that setting alone.
  static constexpr std::uint32_t no_change = 0x1000000;

  virtual ~Uart() = default;
  virtual bool start(Mmio_register_block *regs) = 0;
  virtual bool set_mode(std::uint32_t mode, std::uint32_t baud) = 0;
  virtual int read_char(bool blocking) = 0; // -1: nothing and not blocking
  virtual bool char_ready() = 0;
  virtual int write(const char *bytes, unsigned long count, bool blocking) = 0;

protected:
  Mmio_register_block *_regs = nullptr;
};
