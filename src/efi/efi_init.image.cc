// Connecting to the firmware: library set-up, banner, firmware console,
// ACPI root pointer.

#include "efi/efi.h"

extern "C" {
#include <efilib.h>
}

#include "console/console.h"

namespace {

// gnu-efi's CHAR16 is a plain 16-bit integer, not char16_t.
const CHAR16 *wide(const char16_t *text) { return reinterpret_cast<const CHAR16 *>(text); }

}

void efi_init(Efi_environment &env, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
  env.image_handle = image_handle;
  env.system_table = system_table;
  InitializeLib(image_handle, system_table);
  Print(wide(u"EFI Zq::Bootstrap\n\r"));
  set_console_device(&efi_console);

  EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
  if (LibGetSystemConfigurationTable(&acpi20, &env.rsdp) == EFI_SUCCESS)
    return;
  if (LibGetSystemConfigurationTable(&AcpiTableGuid, &env.rsdp) == EFI_SUCCESS)
    return;
  env.rsdp = nullptr;
  Print(wide(u"No RSDP found in EFI system table\n\r"));
}
