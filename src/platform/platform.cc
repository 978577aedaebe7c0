#include "platform/platform.h"
#include "ARCH-arm64/cpu.h"
#include "console/stdio.h"

Platform *plat = nullptr;

void Platform::reboot() { cpu().halt(); }

void probe_platforms(Platform *const *list, unsigned count)
{
  for (unsigned i = 0; i < count; ++i)
    {
      Platform *candidate = list[i];
      if (!candidate || !candidate->probe())
        continue;
      // Set before init: a panic inside init resets through this board.
      plat = candidate;
      candidate->init();
      return;
    }
  // The text has no line end; push it out before the processor stops for good.
  Stdio::printf("No platform found, hangup.");
  Stdio::flush();
  cpu().halt();
}
