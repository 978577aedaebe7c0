#pragma once
// What the bootstrapper takes from UEFI: the library set-up, the firmware
// console as the first console device and the ACPI RSDP lookup.

extern "C" {
#include <efi.h>
}

#include "console/uart.h"

struct Efi_environment
{
  EFI_HANDLE image_handle = nullptr;
  EFI_SYSTEM_TABLE *system_table = nullptr;
  void *rsdp = nullptr;
};
extern Efi_environment efi_environment;

class Efi_console : public Uart
{
public:
  explicit Efi_console(Efi_environment const &env) : _env(env) {}

  bool start(Mmio_register_block *) override { return true; }
  bool set_mode(std::uint32_t, std::uint32_t) override { return true; }
  int read_char(bool blocking) override;
  bool char_ready() override;
  int write(const char *bytes, unsigned long count, bool blocking) override;

private:
  Efi_environment const &_env;
  CHAR16 _pending_key = 0;
};
extern Efi_console efi_console;

void efi_init(Efi_environment &env, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
