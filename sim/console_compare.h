#pragma once
// A board's serial log held against the prediction for the same image
// (zqsim --compare): from the bootstrapper's first line on, line by line,
// the first that differs named with what such a difference usually means.

#include <string>
#include <vector>

struct Console_comparison
{
  bool same = false;          // every predicted line is in the log, in order
  std::size_t log_line = 0;   // the log's line that differs (1-based; 0: none)
  std::size_t predicted_line = 0; // and the prediction's
  std::string log_text, predicted_text; // the two lines (empty: there is none)
  std::string meaning;        // what the difference usually means
};

// The log's lines as they came (CR LF or LF; a terminal's escape sequences
// and the firmware's lines before the bootstrapper's are passed over)
// against the prediction's (zqsim's serial line).
Console_comparison compare_console(std::string const &log, std::string const &predicted);
