// Steps 17 to 32 of the boot driver.
#include "console/panic.h"
#include "startup.h"

void loading_steps(Boot_state &)
{
  panic("Loading the kernel is not built yet.");
}
