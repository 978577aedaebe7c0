#pragma once
// A device's registers: register r lies at base + (r << shift).
//
// Each access is exactly one load or store of its width, in program order and
// without a barrier. The operations are virtual so that tests can stand in a
// recording block for the hardware.

#include <cstdint>

class Mmio_register_block
{
public:
  Mmio_register_block(std::uint64_t base, std::uint8_t shift) : _base(base), _shift(shift) {}
  virtual ~Mmio_register_block() = default;

  virtual std::uint8_t read8(unsigned reg)
  {
    return *reinterpret_cast<volatile std::uint8_t *>(addr(reg));
  }
  virtual std::uint32_t read32(unsigned reg)
  {
    return *reinterpret_cast<volatile std::uint32_t *>(addr(reg));
  }
  virtual void write8(unsigned reg, std::uint8_t value)
  {
    *reinterpret_cast<volatile std::uint8_t *>(addr(reg)) = value;
  }
  virtual void write32(unsigned reg, std::uint32_t value)
  {
    *reinterpret_cast<volatile std::uint32_t *>(addr(reg)) = value;
  }

  // Reads the register until (value & mask) == expected, at most max_reads
  // times. False when it gave up: the drivers' waits are bounded so that a
  // dead device cannot stop the boot.
  bool poll8(unsigned reg, std::uint8_t mask, std::uint8_t expected, unsigned long max_reads)
  {
    for (unsigned long i = 0; i < max_reads; ++i)
      if ((read8(reg) & mask) == expected)
        return true;
    return false;
  }
  bool poll32(unsigned reg, std::uint32_t mask, std::uint32_t expected, unsigned long max_reads)
  {
    for (unsigned long i = 0; i < max_reads; ++i)
      if ((read32(reg) & mask) == expected)
        return true;
    return false;
  }

  std::uint64_t base() const { return _base; }
  std::uint8_t shift() const { return _shift; }

private:
  std::uintptr_t addr(unsigned reg) const
  {
    return static_cast<std::uintptr_t>(_base + (static_cast<std::uint64_t>(reg) << _shift));
  }

  std::uint64_t _base;
  std::uint8_t _shift;
};
