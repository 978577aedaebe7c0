// A board's serial log against the prediction: where they part, and what
// that usually means.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/console_compare.h"

namespace {

// What zqsim predicts, CR LF as the serial line sends it.
const std::string prediction = "\r\n"
                               "Zq Bootstrapper\r\n"
                               "  Build: #1\r\n"
                               "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\r\n"
                               "  RAM: 0000000000000000 - 000000003bffffff: 983040kB\r\n"
                               "  Total RAM: 960MB\r\n"
                               "  moving module 00 { 3ab2c000-3ab34917 } -> { 2000000-2008917 }\r\n"
                               "  Starting kernel test-kernel at 00200000\r\n";

// U-Boot's lines, with the escape sequences its console writes.
const std::string u_boot = "\r\nU-Boot 2023.01+dfsg-2+deb12u3\r\n\r\nDRAM:  960 MiB\r\n"
                           "\x1b" "7\x1b[r\x1b[999;999H\x1b[6n\x1b" "8MMC: no card present\r\n"
                           "Booting /EFI\\BOOT\\BOOTAA64.EFI\r\nEFI Zq::Bootstrap\r\r\n\r\x0f\r\n";

// The text is taken by value, so the shared prediction stays as it is. `from` has to occur in it:
// for a missing piece find() gives npos and replace() throws std::out_of_range, so a case whose
// piece no longer matches the prediction fails instead of comparing an unchanged log.
std::string replaced(std::string text, std::string const &from, std::string const &to)
{
  return text.replace(text.find(from), from.size(), to);
}

std::string without_cr(std::string text)
{
  // remove() only moves the kept characters forward and returns their new end; erase() then cuts
  // off the leftover tail.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

}

TEST(Console_compare, FirstDifferenceAndWhatItMeans)
{
  struct Case
  {
    const char *what;
    std::string log;
    bool same;
    std::size_t log_line, predicted_line;
    // An empty piece is found in every string, so the cases that compare equal leave the meaning
    // unchecked.
    const char *meaning; // a piece of it
  } const cases[] = {
    {"the same after U-Boot's lines, then the kernel's", u_boot + prediction + "kernel: hello\n",
     true, 0, 0, ""},
    {"LF alone", u_boot + without_cr(prediction), true, 0, 0, ""},
    {"other RAM", u_boot + replaced(prediction, "Total RAM: 960MB", "Total RAM: 948MB"), false,
     14, 6, "the RAM the firmware reported differs"},
    {"the image elsewhere", u_boot + replaced(prediction, "3ab2c000-3ab34917", "3ab1c000-3ab24917"),
     false, 15, 7, "an address or a size differs"},
    {"garbage after the banner", u_boot + replaced(prediction, "  Build: #1", "\xe3\x9c\xf1"),
     false, 11, 3, "garbage on the line"},
    {"garbage instead of the banner", u_boot + "\xe3\x9c\xf1\x80\r\n", false, 0, 2,
     "garbage on the line"},
    {"U-Boot and then nothing", u_boot, false, 0, 2, "a stop after U-Boot"},
    {"nothing", "", false, 0, 2, "not even U-Boot's lines"},
    {"the log cut short", u_boot + prediction.substr(0, prediction.find("  Total")), false, 0, 6,
     "the log stops here"},
    {"another line", u_boot + replaced(prediction, "test-kernel", "other-kernel"), false, 16, 8,
     "a difference the prediction does not explain"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Console_comparison r = compare_console(c.log, prediction);
      EXPECT_EQ(r.same, c.same);
      EXPECT_EQ(r.log_line, c.log_line);
      EXPECT_EQ(r.predicted_line, c.predicted_line);
      EXPECT_NE(r.meaning.find(c.meaning), std::string::npos) << r.meaning;
    }
}
