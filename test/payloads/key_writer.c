// key-writer.efi: a UEFI application that asks the firmware to set PK, KEK,
// db and dbx from the .auth files in keys/ of the volume it was loaded from,
// prints what the firmware answered for each and resets the board. Signed
// with the card owner's db key it is an image the card starts, asking for
// changes its Secure Boot keys must refuse (test/system/secure-boot-card.sh).
#include <efi.h>
#include <efilib.h>

static EFI_GUID image_security_database = {
  0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

struct Key
{
  CHAR16 *name;
  CHAR16 *file;
  EFI_GUID *vendor;
};

// An .auth file is a time-based authenticated write: its header holds the
// signature the firmware checks before it takes the list behind it.
static EFI_STATUS write_key(EFI_FILE_HANDLE root, struct Key const *key)
{
  static UINT8 data[16384];
  EFI_FILE_HANDLE file;
  EFI_STATUS status = uefi_call_wrapper(root->Open, 5, root, &file, key->file,
                                        EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status))
    return status;
  UINTN size = sizeof data;
  status = uefi_call_wrapper(file->Read, 3, file, &size, data);
  uefi_call_wrapper(file->Close, 1, file);
  if (EFI_ERROR(status))
    return status;
  return uefi_call_wrapper(RT->SetVariable, 5, key->name, key->vendor,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS
                             | EFI_VARIABLE_RUNTIME_ACCESS
                             | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                           size, data);
}

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
  InitializeLib(image, system);
  struct Key const keys[] = {
    {L"PK", L"\\keys\\PK.auth", &gEfiGlobalVariableGuid},
    {L"KEK", L"\\keys\\KEK.auth", &gEfiGlobalVariableGuid},
    {L"db", L"\\keys\\db.auth", &image_security_database},
    {L"dbx", L"\\keys\\dbx.auth", &image_security_database},
  };
  EFI_LOADED_IMAGE *loaded = NULL;
  uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void **)&loaded);
  EFI_FILE_HANDLE root = loaded ? LibOpenRoot(loaded->DeviceHandle) : NULL;
  for (UINTN i = 0; i < sizeof keys / sizeof keys[0]; ++i)
    Print(L"key writer: %s: %r\n", keys[i].name,
          root ? write_key(root, &keys[i]) : EFI_NOT_FOUND);
  uefi_call_wrapper(RT->ResetSystem, 4, EfiResetCold, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
