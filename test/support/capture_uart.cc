/*
 * Feeds queued keys to its reader and records what is written, both call by call and as one text.
 */
#include "test/support/capture_uart.h"

int Capture_uart::read_char(bool blocking)
{
  for (;;)
    {
      int k;
      if (!keys.empty())
        {
          k = keys.front();
          keys.pop_front();
        }
      else if (idle_key >= 0)
        k = idle_key;
      else
        throw No_key{};
      // A queued -1 stands for no input yet: a blocking read moves on to the next key, a
      // non-blocking one returns -1.
      if (k != -1)
        return k;
      if (!blocking)
        return -1;
    }
}

int Capture_uart::write(const char *bytes, unsigned long count, bool)
{
  calls.emplace_back(bytes, count);
  _text.append(bytes, count);
  return static_cast<int>(count);
}

std::string Capture_uart::lines() const
{
  std::string s;
  for (std::size_t i = 0; i < _text.size(); ++i)
    {
      // Drops only a CR directly before LF: "a\r\r\n" becomes "a\r\n".
      if (_text[i] == '\r' && i + 1 < _text.size() && _text[i + 1] == '\n')
        continue;
      s += _text[i];
    }
  return s;
}
