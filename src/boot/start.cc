// From a connected firmware to the boot driver: select the board, locate
// the module information, hand the bootstrapper's command line over.

#include "boot/start.h"

#include "modules/boot_modules.h"
#include "platform/platform.h"
#include "boot/startup.h"

void start_boot(Platform *const *platforms, unsigned count)
{
  probe_platforms(platforms, count);
  // Needs the selected board's address conversion, hence after the probe.
  init_modules_infos();
  startup(bootstrap_cmdline());
}
