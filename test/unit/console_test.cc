// The console sink, the key read, the standard output stream's buffering
// and the formatter behind it.

#include <climits>
#include <cstdarg>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "test/support/capture_uart.h"
#include "console/console.h"
#include "console/stdio.h"
#include "test/support/console_capture.h"

using Calls = std::vector<std::string>;

namespace {

// What printf puts on the device for one format (CR LF as "\n").
std::string format(const char *f, ...)
{
  // A fresh capture for each call keeps formats apart. Most formats tested here have no line feed
  // and would still sit in the stream's buffer, so the result is taken with out(), which includes
  // such pending text; uart.text() shows only what has reached the device.
  Console_capture c;
  std::va_list args;
  va_start(args, f);
  Stdio::vprintf(f, args);
  va_end(args);
  return c.out();
}

}

// ---- console_write and console_read_key -------------------------------------

TEST(ConsoleSink, EveryByteIsOneDeviceCallAndLineFeedsGainCarriageReturns)
{
  Console_capture c;
  // The result counts the caller's bytes, not the device calls: 3 here, although the added
  // carriage return makes four calls.
  EXPECT_EQ(console_write(1, "ab\n", 3), 3);
  EXPECT_EQ(c.uart.calls, (Calls{"a", "b", "\r", "\n"}));

  // A text with CR LF already reaches the device as CR CR LF.
  c.uart.clear();
  // Descriptor 2 is accepted just like 1 and gets the same line feed treatment.
  console_write(2, "x\r\n", 3);
  EXPECT_EQ(c.uart.calls, (Calls{"x", "\r", "\r", "\n"}));
}

TEST(ConsoleSink, HighBytesAndEscapesPassUnchanged)
{
  Console_capture c;
  const char text[] = "\033[1m\xe9\xff";
  // The length leaves out the literal's closing NUL, which would otherwise be sent as a seventh
  // byte.
  console_write(1, text, sizeof text - 1);
  EXPECT_EQ(c.uart.text(), std::string(text));
}

TEST(ConsoleSink, OtherDescriptorsFailWithBadDescriptorAndOutputNothing)
{
  Console_capture c;
  for (int descriptor : {0, 3, -1})
    {
      // Reset in each round, so that the 9 checked below must come from this call and not from the
      // previous descriptor.
      console_errno = 0;
      EXPECT_EQ(console_write(descriptor, "abc", 3), -1) << descriptor;
      EXPECT_EQ(console_errno, 9) << descriptor;
    }
  EXPECT_TRUE(c.uart.calls.empty());
}

TEST(ConsoleSink, WithoutDeviceEverythingIsTakenAndNothingReported)
{
  Console_capture c;
  set_console_device(nullptr);
  console_errno = 0;
  // Descriptor 0 fails when a device is set, but counts as written here: the missing device is
  // decided before the descriptor is looked at.
  EXPECT_EQ(console_write(0, "abc", 3), 3);
  EXPECT_EQ(console_write(1, "abc\n", 4), 4);
  EXPECT_EQ(console_errno, 0);
  EXPECT_EQ(console_device(), nullptr);
  EXPECT_TRUE(c.uart.calls.empty());
}

TEST(ConsoleReadKey, PollsUntilAKeyArrives)
{
  Console_capture c;
  // Each -1 stands for a poll that finds no key. The call must skip three of them, return 'k' and
  // leave 'l' for the next read.
  c.uart.keys = {-1, -1, -1, 'k', 'l'};
  c.uart.idle_key = -1;
  EXPECT_EQ(console_read_key(), 'k');
  EXPECT_EQ(c.uart.keys.size(), 1u); // one key, not more
}

TEST(ConsoleReadKey, WithoutDeviceAnswersAtOnce)
{
  Console_capture c;
  c.uart.idle_key = -1; // a read of the device would throw
  set_console_device(nullptr);
  EXPECT_EQ(console_read_key(), -1);
}

// ---- standard output buffering ----------------------------------------------

TEST(StandardOutput, LineReachesDeviceAsSingleByteWrites)
{
  Console_capture c;
  Stdio::printf("abc\n");
  EXPECT_EQ(c.uart.calls, (Calls{"a", "b", "c", "\r", "\n"}));

  c.uart.clear();
  Stdio::puts("x");
  EXPECT_EQ(c.uart.calls, (Calls{"x", "\r", "\n"}));
}

TEST(StandardOutput, TextWithoutLineFeedWaitsForTheNextLineFeed)
{
  Console_capture c;
  Stdio::printf("prompt> ");
  Stdio::putchar('y');
  // Both pieces are held, whether they come from printf or putchar, since they share one buffer.
  EXPECT_EQ(c.uart.text(), "");
  Stdio::putchar('\n');
  EXPECT_EQ(c.uart.text(), "prompt> y\r\n");
}

TEST(StandardOutput, PieceWithLineFeedSendsItsWholeText)
{
  Console_capture c;
  // The literal run "one\ntwo" is one piece: "two" goes out with it.
  Stdio::printf("one\ntwo");
  EXPECT_EQ(c.uart.text(), "one\r\ntwo");

  // A conversion's output is a piece of its own: the line feed of the
  // literal before it does not carry it along.
  c.uart.clear();
  // Two pieces: "x\n" goes out at once because it holds a line feed, while "tail" has none and
  // stays in the buffer.
  Stdio::printf("x\n%s", "tail");
  EXPECT_EQ(c.uart.text(), "x\r\n");
  c.uart.clear();
  // Clearing the capture does not empty the stream, so "tail" is still held and leads the output.
  // "a\nb" then sends everything up to its own end, and the "|" after it is a new piece that
  // waits.
  Stdio::printf("%s|", "a\nb");
  EXPECT_EQ(c.uart.text(), "taila\r\nb");
}

TEST(StandardOutput, PieceThatDoesNotFitSendsTheBufferFirst)
{
  Console_capture c;
  // 250 and 6 bytes fill the 256-byte buffer exactly, which does not yet send it. Two more would
  // make 258, so the held text goes first.
  std::string held(250, 'h');
  Stdio::printf("%s", held.c_str());
  Stdio::printf("%s", "123456"); // 256 in all: still fits
  EXPECT_EQ(c.uart.text(), "");

  // A longer piece that does not fit: buffer out, then the piece itself.
  Stdio::printf("%s", "ab");
  EXPECT_EQ(c.uart.text(), held + "123456" + "ab");
}

TEST(StandardOutput, SingleCharacterThatDoesNotFitStartsTheEmptiedBuffer)
{
  Console_capture c;
  std::string full(256, 'f');
  Stdio::printf("%s", full.c_str());
  // Unlike the longer piece in the test above, a single character is not sent behind the flushed
  // buffer. It is stored as the first byte of the emptied one and waits for a line feed.
  Stdio::putchar('z');
  EXPECT_EQ(c.uart.text(), full);
  Stdio::putchar('\n');
  EXPECT_EQ(c.uart.text(), full + "z\r\n");
}

TEST(StandardOutput, PieceLongerThanTheBufferGoesStraightOut)
{
  Console_capture c;
  std::string long_text(300, 'l');
  Stdio::printf("%s", long_text.c_str());
  EXPECT_EQ(c.uart.text(), long_text);
  // Padding belongs to the conversion's piece.
  c.uart.clear();
  // Width 299 gives 298 spaces and the "x" as one piece of 299 bytes, more than the buffer holds,
  // so it is not kept back although it has no line feed.
  Stdio::printf("%299s", "x");
  EXPECT_EQ(c.uart.text(), std::string(298, ' ') + "x");
}

TEST(StandardOutput, PartialLineBelongsToTheStreamNotTheDevice)
{
  Console_capture c;
  Capture_uart second;
  Stdio::printf("part");
  // Switching devices neither flushes nor discards the held "part". The device is chosen when the
  // text is sent, so the whole line goes to the second one.
  set_console_device(&second);
  Stdio::printf("ial\n");
  EXPECT_EQ(c.uart.text(), "");
  EXPECT_EQ(second.text(), "partial\r\n");

  // With no device the completed line is dropped, and nothing of it is left.
  Stdio::printf("lost");
  // The line feed still empties the buffer when there is no device. Otherwise "lost line" would
  // appear in front of "next".
  set_console_device(nullptr);
  Stdio::printf(" line\n");
  set_console_device(&c.uart);
  Stdio::printf("next\n");
  EXPECT_EQ(c.uart.text(), "next\r\n");
}

TEST(StandardOutput, NoSerialDropsOutputAndKeyReadsReturnAtOnce)
{
  Console_capture c;
  c.uart.idle_key = -1;
  set_console_device(nullptr);
  // Return values are the same as with a device: six letters and the line feed make 7, and puts
  // counts the line feed it adds, giving 6 for "quiet".
  EXPECT_EQ(Stdio::printf("%s\n", "silent"), 7);
  EXPECT_EQ(Stdio::puts("quiet"), 6);
  EXPECT_EQ(console_read_key(), -1);
  set_console_device(&c.uart);
  EXPECT_EQ(c.out(), "");
}

// ---- the formatter ------------------------------------------------------------

TEST(Formatter, SignedConversions)
{
  EXPECT_EQ(format("%d|%i", -5, 17), "-5|17");
  // Zero padding goes between sign and digits, and the sign counts towards the width: -42 in width
  // 5 is "-0042".
  EXPECT_EQ(format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(format("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5");
  // Precision sets the least number of digits, and zero with precision 0 prints none. For -7 with
  // "%5.3d" the digits become 007, the sign makes four characters and one space fills the width.
  EXPECT_EQ(format("%.3d|%.0d|%5.3d", 7, 0, -7), "007|| -007");
  EXPECT_EQ(format("%d", INT_MIN), "-2147483648");
  EXPECT_EQ(format("%ld", LONG_MIN), "-9223372036854775808");
  EXPECT_EQ(format("%lld", LLONG_MIN), "-9223372036854775808");
  // The length modifier cuts the argument down before printing: 0x1ff keeps 0xff, which is -1 as a
  // signed char, and 0x18000 keeps 0x8000, which is -32768 as a short.
  EXPECT_EQ(format("%hhd|%hd", 0x1ff, 0x18000), "-1|-32768");
  EXPECT_EQ(format("%zd", static_cast<long>(-3)), "-3");
}

TEST(Formatter, UnsignedConversions)
{
  EXPECT_EQ(format("%u|%lu", UINT_MAX, ULONG_MAX), "4294967295|18446744073709551615");
  // The same narrowing without a sign: 0x107 keeps 0x07, and 70000 - 65536 leaves 4464.
  EXPECT_EQ(format("%hhu|%hu|%02d", 0x107, 70000, 3), "7|4464|03");
  EXPECT_EQ(format("%zu|%llu", sizeof(int), 1ull << 63), "4|9223372036854775808");
  EXPECT_EQ(format("%x|%X|%lx", 0xbeef, 0xbeef, 0xfedcba9876543210ul),
            "beef|BEEF|fedcba9876543210");
  // The prefix is left out for a zero value, and with precision 0 nothing at all is printed.
  EXPECT_EQ(format("%#x|%#X|%#x|%#.0x", 255, 255, 0, 0), "0xff|0XFF|0|");
  EXPECT_EQ(format("%08lx|%016llx", 0x1234ul, 0xabcull), "00001234|0000000000000abc");
  EXPECT_EQ(format("[%9llx]|[%16lx]", 0x1000ull, 0x3b000000ul), "[     1000]|[        3b000000]");
  // The prefix counts towards the width, so "%#08x" has room for six digits after "0x", and the
  // zeros go behind the prefix.
  EXPECT_EQ(format("%#08x|%-#6x|", 0x1f, 0x1f), "0x00001f|0x1f  |");
}

TEST(Formatter, PointersCharactersStrings)
{
  EXPECT_EQ(format("%p|%p", reinterpret_cast<void *>(0x3ab25000), nullptr), "0x3ab25000|0x0");
  EXPECT_EQ(format("%18p|", reinterpret_cast<void *>(0x10)), "              0x10|");
  EXPECT_EQ(format("%c|%3c|%-3c|", 'q', 'r', 's'), "q|  r|s  |");
  EXPECT_EQ(format(" (offset %c0x%lx)", '-', 0x2000ul), " (offset -0x2000)");
  EXPECT_EQ(format("%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc"), "abc|  abc|abc  |ab");
  // A negative precision passed through "*" counts as none given, so the whole string is printed.
  EXPECT_EQ(format("%.*s|%.*s", 3, "abcdef", -1, "abcdef"), "abc|abcdef");
  // A negative width passed through "*" means left alignment in its absolute value: -4 gives "7"
  // and three spaces.
  EXPECT_EQ(format("%*d|%*d|%-*d|", 4, 7, -4, 7, 3, 7), "   7|7   |7  |");
  EXPECT_EQ(format("%s", static_cast<const char *>(nullptr)), "(null)");
  // %.*s stops at the precision even without a NUL there.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(format("%.*s", 2, unterminated), "xy");
}

TEST(Formatter, PercentAndUnknownConversions)
{
  EXPECT_EQ(format("100%%"), "100%");
  // An unknown conversion is copied through with its percent sign, and so is a percent sign that
  // ends the format.
  EXPECT_EQ(format("a%yb"), "a%yb");
  EXPECT_EQ(format("end%"), "end%");
}

TEST(Formatter, PrintfReturnsTheCountAndAddsNothing)
{
  Console_capture c;
  EXPECT_EQ(Stdio::printf("%s=%d\n", "x", 10), 5);
  // Padding is counted: two brackets, the bar, nine columns and three columns make 15.
  EXPECT_EQ(Stdio::printf("[%9llx|%-3c]", 0x1000ull, 'q'), 15);
  // The character comes back as an unsigned byte value, so 0xe9 is not turned into a negative
  // number.
  EXPECT_EQ(Stdio::putchar(0xe9), 0xe9);
  EXPECT_EQ(c.out(), "x=10\n[     1000|q  ]\xe9");
}
