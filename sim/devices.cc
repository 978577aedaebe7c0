// The device models of the simulated boards.
#include "sim/devices.h"

#include <stdexcept>
#include "sim/board_events.h"
#include "memory/phys.h"
#include "platform/rpi.h"
#include "sim/sim_cpu.h"

void Serial_line::send(std::uint8_t byte)
{
  text.push_back(static_cast<char>(byte));
  _spoken = true;
}

std::uint8_t Serial_line::take_key()
{
  if (!key_waiting())
    return 0;
  if (_keys.empty())
    return static_cast<std::uint8_t>(_idle_key);
  int k = _keys.front();
  _keys.pop_front();
  return static_cast<std::uint8_t>(k);
}

std::uint32_t Mini_uart::read(std::uint64_t offset)
{
  switch (offset >> 2)
    {
    case 0: return dlab() ? _dll : _line.take_key();
    case 1: return dlab() ? _dlm : _ier;
    case 2: return 0xc1; // IIR: FIFOs on, nothing pending
    case 3: return _lcr;
    case 4: return _mcr;
    case 5: return 0x60 | (_line.key_waiting() ? 1 : 0); // THRE, TEMT, data ready
    case 6: return 0;                                    // MSR
    default: return _scratch;
    }
}

void Mini_uart::write(std::uint64_t offset, std::uint32_t value)
{
  std::uint8_t v = static_cast<std::uint8_t>(value);
  switch (offset >> 2)
    {
    case 0:
      if (dlab())
        _dll = v;
      else
        _line.send(v);
      break;
    case 1: (dlab() ? _dlm : _ier) = v; break;
    case 2: _fcr = v; break;
    case 3: _lcr = v; break;
    case 4: _mcr = v; break;
    case 7: _scratch = v; break;
    default: break; // LSR and MSR are read only
    }
}

namespace {
constexpr std::uint64_t pl011_dr = 0x00, pl011_fr = 0x18;
constexpr std::uint32_t pl011_rxfe = 1u << 4, pl011_txfe = 1u << 7;
}

std::uint32_t Pl011::read(std::uint64_t offset)
{
  if (offset == pl011_dr)
    return _line.take_key();
  if (offset == pl011_fr)
    return pl011_txfe | (_line.key_waiting() ? 0 : pl011_rxfe);
  return _regs[offset];
}

void Pl011::write(std::uint64_t offset, std::uint32_t value)
{
  if (offset == pl011_dr)
    _line.send(static_cast<std::uint8_t>(value));
  else
    _regs[offset] = value;
}

namespace {
constexpr std::uint64_t mbox_read = 0x00, mbox_status = 0x18, mbox_write = 0x20;
constexpr std::uint32_t mbox_empty = 1u << 30, property_channel = 8;
constexpr std::uint32_t mbox_success = 0x80000000, mbox_failure = 0x80000001;
}

std::uint32_t Mailbox::read(std::uint64_t offset)
{
  if (offset == mbox_status)
    return _answers.empty() ? mbox_empty : 0;
  if (offset == mbox_read && !_answers.empty())
    {
      std::uint32_t a = _answers.front();
      _answers.pop_front();
      return a;
    }
  return 0;
}

void Mailbox::write(std::uint64_t offset, std::uint32_t value)
{
  if (offset != mbox_write)
    return;
  if ((value & 0xf) == property_channel)
    answer(*locate(value & ~0xfu));
  _answers.push_back(value);
}

void Mailbox::answer(Vc_message &m)
{
  switch (m.tag)
    {
    case 0x00010005:
      m.value[0] = _answers_of.ram_base;
      m.value[1] = _answers_of.ram_size;
      break;
    case 0x00010002: m.value[0] = _answers_of.revision; break;
    default: m.code = mbox_failure; return;
    }
  m.req_resp = mbox_success | 8;
  m.code = mbox_success;
}

// The request carries only the low 32 bits of the message's physical
// address, and on the host the message lies on the process's own stack,
// outside the simulated RAM. The board cleans the message's cache line right
// before it writes the request, so that line names the message; the low bits
// must agree.
Vc_message *Mailbox::locate(std::uint32_t address)
{
  std::uint64_t const cleaned = _cpu.last_cleaned;
  if (static_cast<std::uint32_t>(cleaned - Phys::window_base) != address)
    throw std::logic_error("mailbox request for a message whose cache line was not cleaned");
  return reinterpret_cast<Vc_message *>(cleaned);
}

void Power_management::write(std::uint64_t offset, std::uint32_t value)
{
  constexpr std::uint64_t rstc = 0x1c, wdog = 0x24;
  constexpr std::uint32_t password = 0x5a000000, wrcfg = 0x30, full_reset = 0x20;
  // The block takes a write only with its password in bits 31:24.
  if ((value & 0xff000000) != password)
    return;
  _regs[offset] = value & 0x00ffffff;
  bool watchdog_armed = _regs[wdog] & 0xfffff;
  if (offset == rstc && (value & wrcfg) == full_reset && watchdog_armed)
    throw Board_reset{};
}
