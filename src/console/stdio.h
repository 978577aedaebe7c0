#pragma once
// The standard output stream: line buffered, 256 bytes, over console_write.
//
// A "piece" is what the formatter hands over at once: one character, one run
// of literal format text or one conversion's output. A piece holding a line
// feed sends the whole buffer, the rest of the piece included; a piece that
// does not fit sends the buffer first, then goes into the emptied buffer (a
// single character) or straight to the device (anything longer).
//
// These live in their own namespace so that the host build, which links the
// C library as well, never confuses them with the library's printf.

#include <cstdarg>

namespace Stdio {

int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *format, std::va_list args);
int puts(const char *text); // text, then "\n"
int putchar(int c);
void flush(); // push out what the buffer holds

#ifdef ZQ_HOST
void reset(); // tests: drop the buffer's contents
#endif

}
