// The runtime support's message stream.

#include "runtime/runtime.h"

#include <cstring>
#include "console/console.h"

// Formats numbers in a local buffer and passes all output through write; a base, once set, holds
// for later numbers too.
Runtime_message_stream runtime_messages;

void Runtime_message_stream::write(const char *bytes, unsigned long count)
{
  console_write(1, bytes, count);
}

Runtime_message_stream &Runtime_message_stream::operator<<(const char *text)
{
  write(text, std::strlen(text));
  return *this;
}

Runtime_message_stream &Runtime_message_stream::operator<<(unsigned long value)
{
  // Fits the 20 decimal digits of 2^64 - 1; write takes a count, so no terminator.
  char digits[24];
  // Digits emerge lowest first, hence filling from the end: 26 in hex stores a, then 1 before it.
  char *d = digits + sizeof digits;
  do
    {
      *--d = "0123456789abcdef"[value % base];
      value /= base;
    }
  while (value);
  write(d, static_cast<unsigned long>(digits + sizeof digits - d));
  return *this;
}
