// Message, key, reset: how a boot ends when it cannot go on.

#include "console/panic.h"

#include <cstdarg>
#include "ARCH-arm64/cpu.h"
#include "console/console.h"
#include "console/stdio.h"
#include "platform/platform.h"

void panic(const char *format, ...)
{
  std::va_list args;
  va_start(args, format);
  Stdio::vprintf(format, args);
  va_end(args);
  // The line end also pushes the message out of the line buffer.
  Stdio::putchar('\n');
  boot_exit(1);
}

void assert_fail(const char *expression, const char *file, int line, const char *function)
{
  Stdio::printf("%s:%d: %s: Assertion `%s' failed.\n", file, line,
                function ? function : "?function?", expression);
  panic("%s", assertion_message);
}

// The status tells the callers' reasons apart in the source only: every
// one of them ends the same way.
void boot_exit(int)
{
  Stdio::printf("\n\033[1m%s\033[m\n", reboot_prompt);
  console_read_key();
  Stdio::puts("Rebooting.\n");
  reboot_platform();
}

void reboot_platform()
{
  // Before a board is selected there is nothing that could reset it.
  if (plat)
    plat->reboot();
  // halt() spins for good; the loop only says so to the compiler, which does
  // not carry [[noreturn]] through a virtual call.
  for (;;)
    cpu().halt();
}
