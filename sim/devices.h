#pragma once
// Models of the devices on the simulated boards' buses: the far end of the
// serial line, the mini UART (Pi 3/4), the PL011 (Pi 5), the VideoCore
// mailbox and the power-management block with its watchdog (Pi 3/4).

#include <cstdint>
#include <deque>
#include <map>
#include <string>

class Sim_cpu;
struct Vc_message;

// One device model on the board's bus; offsets are bytes from its base.
class Device
{
public:
  virtual ~Device() = default;
  virtual std::uint32_t read(std::uint64_t offset) = 0;
  virtual void write(std::uint64_t offset, std::uint32_t value) = 0;
};

// The serial line at the far end of the board's UART. Someone at the other
// end types only once the board has said something: the keys arrive after
// the first byte was sent. Once they run out the line delivers idle_key, or
// stays quiet for -1.
class Serial_line
{
public:
  Serial_line(std::deque<int> keys, int idle_key) : _keys(std::move(keys)), _idle_key(idle_key) {}

  void send(std::uint8_t byte);
  bool key_waiting() const { return _spoken && (!_keys.empty() || _idle_key >= 0); }
  std::uint8_t take_key();

  std::string text; // every byte sent, CR LF kept

private:
  std::deque<int> _keys;
  int _idle_key;
  bool _spoken = false;
};

// The auxiliary mini UART in its 16550-compatible view: byte registers at a
// stride of four. The transmitter is never busy.
class Mini_uart : public Device
{
public:
  explicit Mini_uart(Serial_line &line) : _line(line) {}
  std::uint32_t read(std::uint64_t offset) override;
  void write(std::uint64_t offset, std::uint32_t value) override;

private:
  bool dlab() const { return _lcr & 0x80; }

  Serial_line &_line;
  std::uint8_t _dll = 0, _dlm = 0, _ier = 0, _fcr = 0, _lcr = 0, _mcr = 0, _scratch = 0;
};

// The PL011: 32-bit registers; never busy, transmit FIFO never full.
class Pl011 : public Device
{
public:
  explicit Pl011(Serial_line &line) : _line(line) {}
  std::uint32_t read(std::uint64_t offset) override;
  void write(std::uint64_t offset, std::uint32_t value) override;

private:
  Serial_line &_line;
  std::map<std::uint64_t, std::uint32_t> _regs;
};

// What the firmware behind the mailbox answers.
struct Mailbox_answers
{
  std::uint32_t revision;
  std::uint32_t ram_base;
  std::uint32_t ram_size;
};

// The VideoCore mailbox: a property request on channel 8 is answered at once,
// and the written value comes back on the read register, as the firmware does.
class Mailbox : public Device
{
public:
  Mailbox(Mailbox_answers answers, Sim_cpu const &cpu) : _answers_of(answers), _cpu(cpu) {}
  std::uint32_t read(std::uint64_t offset) override;
  void write(std::uint64_t offset, std::uint32_t value) override;

private:
  void answer(Vc_message &m);
  Vc_message *locate(std::uint32_t address);

  Mailbox_answers _answers_of;
  Sim_cpu const &_cpu;
  std::deque<std::uint32_t> _answers;
};

// The power-management block: the watchdog's full reset resets the board.
class Power_management : public Device
{
public:
  std::uint32_t read(std::uint64_t offset) override { return _regs[offset]; }
  void write(std::uint64_t offset, std::uint32_t value) override;

private:
  std::map<std::uint64_t, std::uint32_t> _regs;
};
