// The formatter and the line-buffered standard output stream.
//
// The formatter hands its output over in pieces (a run of literal text, one
// conversion's output, one character), because the stream's buffering rule
// works per piece: a serial line then shows each message exactly as the boot
// emits it, partial lines included.

#include "console/stdio.h"

#include <cstdint>
#include <cstring>
#include "console/console.h"

namespace Stdio {

namespace {

// One piece of output: left padding, a prefix ("-", "+", " ", "0x"), leading
// zeros, the body, right padding. Padding is blanks; zeros are '0'.
struct Piece
{
  // The fields stand in output order. body and prefix are borrowed pointers, so what they point at
  // must stay alive until the piece has been handed to the stream.
  std::size_t left_pad = 0;
  const char *prefix = "";
  std::size_t prefix_len = 0;
  std::size_t zeros = 0;
  const char *body = "";
  std::size_t body_len = 0;
  std::size_t right_pad = 0;

  // Counts all five parts, so it is at once what the stream needs room for, what padding is
  // measured against and what the formatter adds to its total.
  std::size_t length() const { return left_pad + prefix_len + zeros + body_len + right_pad; }
  // Padding and prefixes never hold a line feed; only the body can.
  bool has_line_feed() const { return std::memchr(body, '\n', body_len) != nullptr; }
};

Piece text_piece(const char *text, std::size_t length)
{
  Piece p;
  p.body = text;
  p.body_len = length;
  return p;
}

// Hands the piece's bytes, in order, to out(bytes, count).
template <typename Out> void emit(Piece const &p, Out &&out)
{
  // Both runs are 16 bytes long. Longer padding is cut into several calls: 40 blanks go out as 16,
  // 16 and 8.
  static const char blanks[] = "                ";
  static const char zeros[] = "0000000000000000";
  constexpr std::size_t chunk = sizeof blanks - 1;
  auto fill = [&out](const char *run, std::size_t n) {
    // Leaves 1 to 16 bytes for the last call, or nothing when n was 0, so out never sees an empty
    // run.
    for (; n > chunk; n -= chunk)
      out(run, chunk);
    if (n)
      out(run, n);
  };
  fill(blanks, p.left_pad);
  if (p.prefix_len)
    out(p.prefix, p.prefix_len);
  fill(zeros, p.zeros);
  if (p.body_len)
    out(p.body, p.body_len);
  fill(blanks, p.right_pad);
}

// Standard output: descriptor 1, line buffered over console_write.
class Line_buffered_stream
{
public:
  void piece(Piece const &p)
  {
    // The room is tested for the whole piece before a byte is copied. This keeps _used at or below
    // the buffer size and makes the unchecked memcpy further down fit.
    std::size_t n = p.length();
    // A piece that fills the buffer exactly still fits and stays there. With 250 bytes held, 6
    // more are stored, while 10 more send the 250 first and then go out directly.
    if (n > sizeof _buffer - _used)
      {
        // Must come before the direct write, or the new piece would overtake the older text still
        // in the buffer.
        flush();
        if (n != 1)
          {
            emit(p, [](const char *bytes, std::size_t count) { console_write(1, bytes, count); });
            return;
          }
      }
    emit(p, [this](const char *bytes, std::size_t count) {
      std::memcpy(_buffer + _used, bytes, count);
      _used += count;
    });
    // Tested after the copy, so text behind the line feed in the same piece leaves with it. Pieces
    // written directly have returned already and need no flush.
    if (p.has_line_feed())
      flush();
  }

  void flush()
  {
    if (_used)
      console_write(1, _buffer, _used);
    _used = 0;
  }

  // Forgets the held bytes without writing them, unlike flush().
  void drop() { _used = 0; }

private:
  char _buffer[256] = {};
  std::size_t _used = 0;
};

// All output functions below share this one buffer, so their text keeps its order across calls.
Line_buffered_stream standard_output;

struct Conversion
{
  bool left = false;       // '-'
  bool zero_pad = false;   // '0'
  bool alternate = false;  // '#'
  bool blank_sign = false; // ' '
  bool plus_sign = false;  // '+'
  std::size_t width = 0;
  int precision = -1; // -1: none given
};

// Pads a piece to the conversion's width, on the side its flags ask for.
void pad_to_width(Piece &p, Conversion const &c)
{
  // Call this last, once prefix, zeros and body are set, because the padding is whatever the width
  // has left over. A piece already as wide as asked is never cut.
  std::size_t n = p.length();
  if (c.width <= n)
    return;
  if (c.left)
    p.right_pad = c.width - n;
  else
    p.left_pad = c.width - n;
}

// Renders a number's digits at the end of `digits` (24 bytes hold any 64-bit
// value in base 10 or 16) and sets up prefix, zeros and padding.
Piece number_piece(std::uint64_t magnitude, bool negative, bool is_signed, char conversion,
                   Conversion const &c, char (&digits)[24])
{
  // 'p' prints in lower-case hex. Every other conversion passed in, apart from 'x' and 'X', is
  // decimal.
  bool hex = conversion == 'x' || conversion == 'X' || conversion == 'p';
  const char *symbols = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned base = hex ? 16 : 10;

  // Digits come out lowest first, so they are stored backwards from the end of the array. The body
  // points into the caller's array and has no terminating zero.
  char *end = digits + sizeof digits;
  char *d = end;
  // Zero still yields one "0", except with an explicit precision of 0, where the body stays empty.
  if (magnitude != 0 || c.precision != 0)
    do
      {
        *--d = symbols[magnitude % base];
        magnitude /= base;
      }
    while (magnitude);

  Piece p;
  p.body = d;
  p.body_len = static_cast<std::size_t>(end - d);
  // At most one prefix applies. '+' wins over ' ', and '#' adds nothing to a zero value, whereas
  // 'p' always gets its "0x", even for a null pointer.
  if (negative)
    p.prefix = "-";
  else if (is_signed && c.plus_sign)
    p.prefix = "+";
  else if (is_signed && c.blank_sign)
    p.prefix = " ";
  else if (conversion == 'p' || (c.alternate && hex && p.body_len && *d != '0'))
    p.prefix = conversion == 'X' ? "0X" : "0x";
  p.prefix_len = std::strlen(p.prefix);

  // A precision sets the least number of digits and turns the '0' flag off, as does '-'. The
  // prefix is already counted here: "%05d" with -42 has length 3, gets 2 zeros and prints "-0042".
  // "%8.3d" with 5 gets 2 zeros, then 5 blanks on the left.
  if (c.precision >= 0 && static_cast<std::size_t>(c.precision) > p.body_len)
    p.zeros = static_cast<std::size_t>(c.precision) - p.body_len;
  else if (c.zero_pad && !c.left && c.precision < 0 && c.width > p.length())
    p.zeros = c.width - p.length();
  pad_to_width(p, c);
  return p;
}

enum class Length
{
  Int,
  Char,
  Short,
  Long,
  Long_long,
  Size
};

// The Size cases below share va_arg with Long, which is valid only while both types have the same
// width.
static_assert(sizeof(std::size_t) == sizeof(long), "z reads its argument as a long");

int format(Line_buffered_stream &stream, const char *f, std::va_list args)
{
  std::size_t total = 0;
  // Every piece passes through here, so the total matches what the stream was given. Carriage
  // returns added by console_write are not counted.
  auto out = [&stream, &total](Piece const &p) {
    stream.piece(p);
    total += p.length();
  };

  while (*f)
    {
      if (*f != '%')
        {
          const char *run = f;
          while (*f && *f != '%')
            ++f;
          out(text_piece(run, static_cast<std::size_t>(f - run)));
          continue;
        }

      // Remembers the '%' so that an unknown directive can be printed back whole.
      const char *directive = f++;
      Conversion c;
      // Flags may come in any order and repeat. A leading 0 is taken here, so "%08x" reads as the
      // flag '0' and width 8.
      for (;; ++f)
        {
          if (*f == '-')
            c.left = true;
          else if (*f == '0')
            c.zero_pad = true;
          else if (*f == '#')
            c.alternate = true;
          else if (*f == ' ')
            c.blank_sign = true;
          else if (*f == '+')
            c.plus_sign = true;
          else
            break;
        }

      if (*f == '*')
        {
          int w = va_arg(args, int);
          if (w < 0)
            {
              // A negative width argument means left alignment in a field of its absolute size.
              c.left = true;
              w = -w;
            }
          c.width = static_cast<std::size_t>(w);
          ++f;
        }
      else
        for (; *f >= '0' && *f <= '9'; ++f)
          c.width = c.width * 10 + static_cast<std::size_t>(*f - '0');

      if (*f == '.')
        {
          ++f;
          if (*f == '*')
            {
              int prec = va_arg(args, int);
              // A negative precision argument counts as none given, whereas a bare "." means 0.
              c.precision = prec < 0 ? -1 : prec;
              ++f;
            }
          else
            {
              c.precision = 0;
              for (; *f >= '0' && *f <= '9'; ++f)
                c.precision = c.precision * 10 + (*f - '0');
            }
        }

      Length length = Length::Int;
      // The two-letter forms are tested first, otherwise "hh" would be read as 'h' with a stray
      // 'h' as the conversion.
      if (f[0] == 'h' && f[1] == 'h')
        length = Length::Char, f += 2;
      else if (f[0] == 'h')
        length = Length::Short, f += 1;
      else if (f[0] == 'l' && f[1] == 'l')
        length = Length::Long_long, f += 2;
      else if (f[0] == 'l')
        length = Length::Long, f += 1;
      else if (f[0] == 'z')
        length = Length::Size, f += 1;

      char conversion = *f;
      // A format ending inside a directive leaves f on the terminator, so the outer loop stops
      // there instead of running past it.
      if (conversion)
        ++f;
      // Lives outside the switch because the number pieces point into it until out() has consumed
      // them.
      char digits[24];
      switch (conversion)
        {
        case '%': out(text_piece("%", 1)); break;

          case 'c': {
            char ch = static_cast<char>(va_arg(args, int));
            Piece p = text_piece(&ch, 1);
            pad_to_width(p, c);
            out(p);
            break;
          }

          case 's': {
            const char *s = va_arg(args, const char *);
            if (!s)
              s = "(null)";
            // With a precision, no byte beyond it is read, so "%.*s" can print text that has no
            // terminator. The "(null)" substitute is cut by it too.
            std::size_t n = c.precision >= 0 ? strnlen(s, static_cast<std::size_t>(c.precision))
                                             : std::strlen(s);
            Piece p = text_piece(s, n);
            pad_to_width(p, c);
            out(p);
            break;
          }

        case 'd':
          case 'i': {
            long long v;
            switch (length)
              {
              // Small types arrive promoted to int. The cast cuts them back, so "%hhd" with 255
              // prints -1.
              case Length::Char: v = static_cast<signed char>(va_arg(args, int)); break;
              case Length::Short: v = static_cast<short>(va_arg(args, int)); break;
              case Length::Long:
              case Length::Size: v = va_arg(args, long); break;
              case Length::Long_long: v = va_arg(args, long long); break;
              default: v = va_arg(args, int); break;
              }
            // The magnitude of the most negative value still fits the unsigned type.
            std::uint64_t magnitude
              = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            out(number_piece(magnitude, v < 0, true, conversion, c, digits));
            break;
          }

        case 'u':
        case 'x':
          case 'X': {
            std::uint64_t v;
            switch (length)
              {
              // Same narrowing without sign: "%hhx" with -1 prints "ff".
              case Length::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
              case Length::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
              case Length::Long:
              case Length::Size: v = va_arg(args, unsigned long); break;
              case Length::Long_long: v = va_arg(args, unsigned long long); break;
              default: v = va_arg(args, unsigned); break;
              }
            out(number_piece(v, false, false, conversion, c, digits));
            break;
          }

          case 'p': {
            auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void *));
            out(number_piece(v, false, false, 'p', c, digits));
            break;
          }

        default:
          // Not a conversion this formatter knows: shown as written.
          out(text_piece(directive, static_cast<std::size_t>(f - directive)));
          break;
        }
    }
  return static_cast<int>(total);
}

}

int vprintf(const char *format_text, std::va_list args)
{
  return format(standard_output, format_text, args);
}

int printf(const char *format_text, ...)
{
  std::va_list args;
  va_start(args, format_text);
  int n = vprintf(format_text, args);
  va_end(args);
  return n;
}

int putchar(int c)
{
  char ch = static_cast<char>(c);
  // The piece points at a local variable, which is fine because the stream copies or writes it
  // before returning.
  standard_output.piece(text_piece(&ch, 1));
  return static_cast<unsigned char>(c);
}

int puts(const char *text)
{
  std::size_t n = std::strlen(text);
  // Text and line end are two separate pieces, so text without a line feed waits in the buffer, if
  // it fits, until putchar sends both.
  standard_output.piece(text_piece(text, n));
  putchar('\n');
  return static_cast<int>(n + 1);
}

void flush() { standard_output.flush(); }

#ifdef ZQ_HOST
void reset() { standard_output.drop(); }
#endif

}
