// The console device slot and the sink under the standard streams.

#include "console/console.h"

#include "console/uart.h"

int console_errno = 0;

namespace {

// Not owned: every device lives for the whole run.
Uart *device = nullptr;

constexpr int stdout_descriptor = 1;
constexpr int stderr_descriptor = 2;
constexpr int bad_descriptor = 9;

}

void set_console_device(Uart *d) { device = d; }

Uart *console_device() { return device; }

long console_write(int descriptor, const char *bytes, unsigned long count)
{
  if (!device)
    return static_cast<long>(count);
  if (descriptor != stdout_descriptor && descriptor != stderr_descriptor)
    {
      console_errno = bad_descriptor;
      return -1;
    }
  // One device call per byte, so a serial driver waits for its transmitter
  // byte by byte and the firmware console widens each byte on its own.
  for (unsigned long i = 0; i < count; ++i)
    {
      if (bytes[i] == '\n')
        device->write("\r", 1, true);
      device->write(bytes + i, 1, true);
    }
  return static_cast<long>(count);
}

int console_read_key()
{
  if (!device)
    return -1;
  for (;;)
    {
      int c = device->read_char(false);
      if (c != -1)
        return c;
    }
}
