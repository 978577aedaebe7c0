#pragma once
// The image's own runtime support: what a hosted program gets from its C
// and C++ libraries and start-up files, reduced to what this image needs.

// Runs the constructor arrays that the linker script collects, in order:
// pre-initialisation, legacy constructors, initialisation (priorities
// first); each array in ascending address order, null entries skipped.
void run_constructors();

// Diagnostics of the runtime support itself (a failed stack check, a pure
// virtual call). Writes straight to console_write on descriptor 1, past the
// standard output buffer, so it works even if the formatter is what broke.
class Runtime_message_stream
{
public:
  enum Base
  {
    dec = 10,
    hex = 16
  };

  void write(const char *bytes, unsigned long count);

  Runtime_message_stream &operator<<(const char *text);
  Runtime_message_stream &operator<<(unsigned long value); // in the current base
  Runtime_message_stream &operator<<(Base b)
  {
    base = b;
    return *this;
  }

  Base base = dec;
};

extern Runtime_message_stream runtime_messages;
