// The function gnu-efi's entry calls once the image has relocated itself.

#include "ARCH-arm64/cpu_arm64.h"
#include "efi/efi.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "boot/start.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
  install_arm64_cpu();
  run_constructors();
  efi_init(efi_environment, image_handle, system_table);
  // Never comes back: the boot ends in the kernel, in a reset or in a halt.
  start_boot(platform_list, platform_list_size);
}
