// The firmware console over a fake system table: key skipping, the pending
// key, one OutputString call per byte with the byte widened.

#include <deque>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "console/console.h"
#include "console/stdio.h"
#include "efi/efi.h"

namespace {

struct Keystroke
{
  EFI_STATUS status;
  UINT16 scan_code;
  CHAR16 unicode_char;
};

// ConIn and ConOut of a fake firmware. The interfaces call back through a
// pointer to the one fake that exists during a test.
class Fake_firmware
{
public:
  Fake_firmware()
  {
    current = this;
    con_in.ReadKeyStroke = read_key_stroke;
    con_out.OutputString = output_string;
    system_table.ConIn = &con_in;
    system_table.ConOut = &con_out;
    env.system_table = &system_table;
  }
  ~Fake_firmware() { current = nullptr; }

  void press(CHAR16 c) { keys.push_back({EFI_SUCCESS, 0, c}); }
  void press_scan(UINT16 scan) { keys.push_back({EFI_SUCCESS, scan, 0}); }

  std::deque<Keystroke> keys; // empty: EFI_NOT_READY
  unsigned key_reads = 0;
  std::vector<std::u16string> output; // one entry per OutputString call

  Efi_environment env;

private:
  static EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE *self, EFI_INPUT_KEY *key)
  {
    EXPECT_EQ(self, &current->con_in);
    ++current->key_reads;
    if (current->keys.empty())
      return EFI_NOT_READY;
    Keystroke k = current->keys.front();
    current->keys.pop_front();
    if (!EFI_ERROR(k.status))
      {
        key->ScanCode = k.scan_code;
        key->UnicodeChar = k.unicode_char;
      }
    return k.status;
  }

  static EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *self, CHAR16 *text)
  {
    EXPECT_EQ(self, &current->con_out);
    std::u16string s;
    for (; *text; ++text)
      s += static_cast<char16_t>(*text);
    current->output.push_back(s);
    return EFI_DEVICE_ERROR; // ignored by the console
  }

  static Fake_firmware *current;
  SIMPLE_INPUT_INTERFACE con_in{};
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  EFI_SYSTEM_TABLE system_table{};
};

Fake_firmware *Fake_firmware::current = nullptr;

class EfiConsole : public ::testing::Test
{
protected:
  Fake_firmware firmware;
  Efi_console console{firmware.env};
};

}

TEST_F(EfiConsole, KeysWithoutCharacterAreDropped)
{
  firmware.press_scan(0x01); // cursor up
  firmware.press_scan(0x0b); // F1
  firmware.press('q');
  EXPECT_EQ(console.read_char(false), 'q');
  EXPECT_EQ(firmware.key_reads, 3u);
  EXPECT_EQ(console.read_char(false), -1);
}

TEST_F(EfiConsole, NonBlockingReadWithoutKeyLeavesNothingPending)
{
  EXPECT_EQ(console.read_char(false), -1);
  EXPECT_FALSE(console.char_ready());
  firmware.press('a');
  EXPECT_EQ(console.read_char(false), 'a');
}

TEST_F(EfiConsole, ReadyKeyStaysPendingUntilRead)
{
  firmware.press('a');
  firmware.press('b');
  EXPECT_TRUE(console.char_ready());
  EXPECT_TRUE(console.char_ready());
  EXPECT_EQ(firmware.key_reads, 1u); // the pending key is not read again
  EXPECT_EQ(console.read_char(false), 'a');
  EXPECT_EQ(console.read_char(false), 'b');
}

TEST_F(EfiConsole, AnyErrorStatusCountsAsNoKey)
{
  firmware.keys.push_back({EFI_DEVICE_ERROR, 0, 'x'});
  EXPECT_FALSE(console.char_ready());
  firmware.press(0x00e9);
  EXPECT_EQ(console.read_char(false), 0xe9);
}

TEST_F(EfiConsole, BlockingReadWaitsForAKey)
{
  firmware.keys.push_back({EFI_NOT_READY, 0, 0});
  firmware.keys.push_back({EFI_NOT_READY, 0, 0});
  firmware.press_scan(0x02);
  firmware.press(0x20ac); // a UCS-2 value beyond one byte comes through whole
  EXPECT_EQ(console.read_char(true), 0x20ac);
  EXPECT_EQ(firmware.key_reads, 4u);
}

TEST_F(EfiConsole, EachByteIsOneOutputCallWidenedWithoutSign)
{
  EXPECT_EQ(console.write("\x41\xe9", 2, false), 2);
  EXPECT_EQ(firmware.output, (std::vector<std::u16string>{u"\u0041", u"\u00e9"}));
  EXPECT_TRUE(console.start(nullptr));
  EXPECT_TRUE(console.set_mode(Uart::no_change, 115200));
}

TEST_F(EfiConsole, AsConsoleDeviceLineFeedsArriveAsTwoCalls)
{
  Stdio::reset();
  set_console_device(&console);
  Stdio::puts("ok");
  set_console_device(nullptr);
  EXPECT_EQ(firmware.output, (std::vector<std::u16string>{u"o", u"k", u"\r", u"\n"}));
}
