// The firmware's environment on the host: no firmware called the host build,
// so there is no system table unless a test installs one.
#include "efi/efi.h"

Efi_environment efi_environment;
