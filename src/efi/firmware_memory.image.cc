// What the firmware still uses, asked of the firmware itself: its memory map,
// read into static storage (inside this image, so the read allocates
// nothing and the buffer lies in memory that is never preset).
#include "console/stdio.h"
#include "efi/efi.h"
#include "efi/efi_memory_map.h"

namespace {

// About 340 descriptors of the usual 48 bytes; the firmwares seen report
// a few dozen.
alignas(8) unsigned char map_buffer[16384];
Efi_memory_map firmware_map;

// The map as it stands now. When the firmware cannot give it, nothing
// counts as free: presetting then leaves all memory alone.
void read_memory_map()
{
  UINTN size = sizeof map_buffer;
  UINTN key = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  EFI_BOOT_SERVICES *bs = efi_environment.system_table->BootServices;
  EFI_STATUS status = uefi_call_wrapper(bs->GetMemoryMap, 5, &size,
                                        reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map_buffer), &key,
                                        &descriptor_size, &descriptor_version);
  if (EFI_ERROR(status))
    {
      Stdio::printf("  WARNING: firmware memory map unavailable (status %lx), "
                    "no memory is preset\n",
                    static_cast<unsigned long>(status));
      firmware_map.set_unknown();
      return;
    }
  // The stack this code runs on is the firmware's; keep it even if the map
  // should call its range free or not describe it.
  firmware_map.set(map_buffer, size, descriptor_size,
                   reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

}

Firmware_memory &firmware_memory()
{
  static bool read = false;
  if (!read)
    {
      read_memory_map();
      read = true;
    }
  return firmware_map;
}
