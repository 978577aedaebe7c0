/*
 * Answers register reads from a callback or from the log and appends each access to that log, so
 * the log is both what a test checks and the state that plain reads return.
 */
#include "test/support/recording_registers.h"
#include <cstdio>

std::uint32_t Recording_register_block::last_written(unsigned reg, std::uint32_t otherwise) const
{
  // Searches backwards for the newest write and ignores its width, so a 32-bit read sees an
  // earlier 8-bit write.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->op == 'w' && it->reg == reg)
      return it->value;
  return otherwise;
}

std::uint8_t Recording_register_block::read8(unsigned reg)
{
  // The callback runs before the read is logged, and only the low byte of its answer is kept.
  std::uint32_t v = on_read ? on_read(reg, 8) : last_written(reg);
  log.push_back({'r', 8, reg, v & 0xff});
  return static_cast<std::uint8_t>(v);
}

std::uint32_t Recording_register_block::read32(unsigned reg)
{
  std::uint32_t v = on_read ? on_read(reg, 32) : last_written(reg);
  log.push_back({'r', 32, reg, v});
  return v;
}

void Recording_register_block::write8(unsigned reg, std::uint8_t value)
{
  log.push_back({'w', 8, reg, value});
  if (on_write)
    on_write(reg, 8, value);
}

void Recording_register_block::write32(unsigned reg, std::uint32_t value)
{
  log.push_back({'w', 32, reg, value});
  if (on_write)
    on_write(reg, 32, value);
}

std::vector<Recording_register_block::Access> Recording_register_block::writes() const
{
  std::vector<Access> w;
  for (auto const &a : log)
    if (a.op == 'w')
      w.push_back(a);
  return w;
}

std::string Recording_register_block::describe(std::vector<Access> const &accesses)
{
  std::string s;
  for (auto const &a : accesses)
    {
      char b[64];
      // An 8-bit write of 0x80 to register 3 reads w8[0x3]=0x80 with a space behind it.
      std::snprintf(b, sizeof b, "%c%u[%#x]=%#x ", a.op, a.width, a.reg, a.value);
      s += b;
    }
  return s;
}
