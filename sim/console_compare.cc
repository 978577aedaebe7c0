// A serial log against the prediction, line by line.
#include "sim/console_compare.h"

#include <algorithm>
#include <cctype>
#include "hostlib/host_io.h"

namespace {

// The line as a person reads it: without the terminal's escape sequences
// (U-Boot's "ESC 7", "ESC [6n", the reset prompt's bold), other control
// characters but the tab left out, trailing blanks too.
std::string readable(std::string const &line)
{
  std::string out;
  for (char c : without_escape_sequences(line))
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
      out += c;
  out.erase(out.find_last_not_of(" \t") + 1);
  return out;
}

struct Line
{
  std::size_t number; // 1-based, in its text
  std::string text;
};

// The lines that say something. LF ends one; a CR anywhere goes with the
// other control characters (U-Boot writes CR CR LF and CR SI CR LF), so a
// line's number is the one an editor shows for the log.
std::vector<Line> lines_of(std::string const &text)
{
  std::vector<Line> lines;
  std::size_t number = 1, at = 0;
  while (at < text.size())
    {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos)
        end = text.size();
      std::string line = readable(text.substr(at, end - at));
      if (!line.empty())
        lines.push_back({number, line});
      ++number;
      at = end + 1;
    }
  return lines;
}

// Bytes no baud rate mismatch leaves out: a line of garbage has some.
bool garbled(std::string const &line)
{
  return std::any_of(line.begin(), line.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool mentions_ram(std::string const &line)
{
  return line.find("RAM") != std::string::npos || line.find("MB, SoC") != std::string::npos;
}

// The two lines alike but for their numbers: an address or a size moved.
bool only_numbers_differ(std::string a, std::string b)
{
  auto words = [](std::string s) {
    std::string shape;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::isxdigit(static_cast<unsigned char>(s[i])))
        {
          while (i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            ++i;
          shape += '#';
        }
      else
        shape += s[i];
    return shape;
  };
  return words(a) == words(b);
}

const char garbage[]
  = "garbage on the line: the bootstrapper's lines arrive at another baud rate than "
    "U-Boot's, which on the Pi 3 class means the core clock the mini UART's divisor "
    "assumes is not the board's (config.txt's core_freq=250 and core_freq_min=250 pin it)";

std::string meaning_of(Line const *log, Line const &predicted)
{
  if (!log)
    return "the log stops here: the board stopped (or the capture did) before this line of the "
           "prediction; a reset or a hang in the boot's last step, or a kernel that never "
           "printed";
  if (garbled(log->text))
    return garbage;
  if (mentions_ram(predicted.text) || mentions_ram(log->text))
    return "the RAM the firmware reported differs from the model's: the board has another size "
           "or revision than predicted, or its config.txt sets gpu_mem or total_mem; "
           "--model with --ram or --revision (the board's line names its revision) predicts "
           "that board";
  if (only_numbers_differ(log->text, predicted.text))
    return "an address or a size differs: the board's firmware loaded the image or left its "
           "memory elsewhere than predicted (zqsim --load-address takes the board's place)";
  return "a difference the prediction does not explain: the lines before it agree";
}

}

Console_comparison compare_console(std::string const &log, std::string const &predicted)
{
  std::vector<Line> const board = lines_of(log), prediction = lines_of(predicted);
  Console_comparison c;
  if (prediction.empty())
    {
      c.same = true;
      return c;
    }

  // The bootstrapper's first line, after whatever the firmware printed.
  auto start = std::find_if(board.begin(), board.end(),
                            [&](Line const &l) { return l.text == prediction.front().text; });
  if (start == board.end())
    {
      c.predicted_line = prediction.front().number;
      c.predicted_text = prediction.front().text;
      bool u_boot = std::any_of(board.begin(), board.end(), [](Line const &l) {
        return l.text.find("U-Boot") != std::string::npos;
      });
      bool garbage_seen
        = std::any_of(board.begin(), board.end(), [](Line const &l) { return garbled(l.text); });
      c.meaning = garbage_seen ? garbage
                  : u_boot
                    ? "a stop after U-Boot: U-Boot ran, but no line of the bootstrapper arrived "
                      "(U-Boot found no EFI/BOOT/BOOTAA64.EFI or boot.scr, or the bootstrapper's "
                      "console is not this UART, as on the CM3, whose primary UART is the PL011)"
                    : "not even U-Boot's lines: the wiring (the adapter's RX on the board's TX, "
                      "ground joined), 115200 8N1, or a card the board's firmware does not "
                      "start (zqimage check-card)";
      return c;
    }

  std::size_t at = static_cast<std::size_t>(start - board.begin());
  for (Line const &p : prediction)
    {
      Line const *l = at < board.size() ? &board[at] : nullptr;
      if (!l || l->text != p.text)
        {
          c.log_line = l ? l->number : 0;
          c.log_text = l ? l->text : "";
          c.predicted_line = p.number;
          c.predicted_text = p.text;
          c.meaning = meaning_of(l, p);
          return c;
        }
      ++at;
    }
  c.same = true;
  return c;
}
