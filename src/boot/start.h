#pragma once
// The start-up sequence after the firmware services are set up: select the
// board, locate the module information, run the boot driver.

class Platform;

[[noreturn]] void start_boot(Platform *const *platforms, unsigned count);
