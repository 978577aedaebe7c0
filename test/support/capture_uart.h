#pragma once
// A console device for host tests: keeps every byte it is handed (one entry
// per device call) and serves keys from a queue.

#include <deque>
#include <string>
#include <vector>
#include "console/uart.h"

class Capture_uart : public Uart
{
public:
  bool start(Mmio_register_block *regs) override
  {
    _regs = regs;
    return true;
  }
  bool set_mode(std::uint32_t, std::uint32_t) override { return true; }
  int read_char(bool blocking) override;
  bool char_ready() override { return keys.empty() ? idle_key >= 0 : keys.front() != -1; }
  int write(const char *bytes, unsigned long count, bool blocking) override;

  // What the serial line shows, with CR LF kept.
  std::string const &text() const { return _text; }
  // The same with every "\r\n" turned into "\n", for readable comparisons.
  std::string lines() const;
  void clear()
  {
    _text.clear();
    calls.clear();
  }

  std::vector<std::string> calls; // the bytes of each write call

  // Keys served in order; an entry of -1 is one poll that finds nothing.
  // With the queue empty a read answers idle_key, so a prompt never hangs a
  // test; with idle_key set to -1 it throws No_key instead.
  std::deque<int> keys;
  int idle_key = '\r';
  struct No_key
  {};

private:
  std::string _text;
};
