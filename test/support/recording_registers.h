#pragma once
// A register block that records every access and answers reads from a
// script, for the serial drivers, the mailbox and the watchdog.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "uart/mmio_register_block.h"

class Recording_register_block : public Mmio_register_block
{
public:
  struct Access
  {
    char op;        // 'r' or 'w'
    unsigned width; // 8 or 32
    unsigned reg;
    std::uint32_t value;

    bool operator==(Access const &o) const
    {
      return op == o.op && width == o.width && reg == o.reg && value == o.value;
    }
  };

  explicit Recording_register_block(std::uint64_t base = 0, std::uint8_t shift = 0)
  : Mmio_register_block(base, shift)
  {}

  std::uint8_t read8(unsigned reg) override;
  std::uint32_t read32(unsigned reg) override;
  void write8(unsigned reg, std::uint8_t value) override;
  void write32(unsigned reg, std::uint32_t value) override;

  // Answers a read of (reg, width); unset: the last value written there, else 0.
  std::function<std::uint32_t(unsigned reg, unsigned width)> on_read;
  // Sees every write after it is logged.
  std::function<void(unsigned reg, unsigned width, std::uint32_t value)> on_write;

  std::vector<Access> log;
  std::vector<Access> writes() const;
  std::uint32_t last_written(unsigned reg, std::uint32_t otherwise = 0) const;
  static std::string describe(std::vector<Access> const &accesses);
};
