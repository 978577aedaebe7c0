// The firmware's text console as a console device.

#include "efi/efi.h"

// What the firmware handed over, and its console; filled by efi_init.
Efi_environment efi_environment;
Efi_console efi_console(efi_environment);

bool Efi_console::char_ready()
{
  // Keys without a character (cursor and function keys) are dropped here,
  // so a reader only ever sees keys that type something.
  while (!_pending_key)
    {
      SIMPLE_INPUT_INTERFACE *in = _env.system_table->ConIn;
      EFI_INPUT_KEY key;
      if (EFI_ERROR(in->ReadKeyStroke(in, &key)))
        return false;
      _pending_key = key.UnicodeChar;
    }
  return true;
}

int Efi_console::read_char(bool blocking)
{
  do
    {
      if (char_ready())
        {
          int key = _pending_key;
          _pending_key = 0;
          return key;
        }
    }
  while (blocking);
  return -1;
}

int Efi_console::write(const char *bytes, unsigned long count, bool)
{
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = _env.system_table->ConOut;
  for (unsigned long i = 0; i < count; ++i)
    {
      // Widened without sign: bytes 0x80 to 0xff stand for U+0080 to U+00FF.
      CHAR16 text[2] = {static_cast<unsigned char>(bytes[i]), 0};
      out->OutputString(out, text);
    }
  return static_cast<int>(count);
}
