#pragma once
// Test fixture piece: makes a Capture_uart the console device, starts with an
// empty standard output buffer and a fake processor, and puts things back.

#include "test/support/capture_uart.h"
#include "console/console.h"
#include "console/stdio.h"
#include "test/support/fake_cpu.h"

struct Console_capture
{
  Console_capture()
  {
    Stdio::reset();
    set_console_device(&uart);
  }
  ~Console_capture()
  {
    Stdio::reset();
    set_console_device(nullptr);
  }

  // Everything printed so far, buffered text pushed out first, CR LF as "\n".
  std::string out()
  {
    Stdio::flush();
    return uart.lines();
  }

  Fake_cpu cpu;
  Capture_uart uart;
};
