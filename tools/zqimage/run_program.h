#pragma once
// Running an external program from the host tools: always from an argument
// vector, never through a shell, so no file name is ever parsed as a command.

#include <string>
#include <vector>

// The program named by argv[0] (looked up in PATH when it holds no "/"),
// with standard input from /dev/null and both of its outputs in the file
// `log`, which is written afresh. Throws Pack_error "cannot run NAME: REASON"
// when it cannot be started, and "NAME failed (exit status N): LAST LINES OF
// LOG" when it ends with anything but status 0.
void run_program(std::vector<std::string> const &argv, std::string const &log);

// The full path of a program: PATH first, then the system directories that
// an ordinary user's PATH often lacks (/usr/sbin, /sbin: mkdosfs lives there).
// Returns `name` itself when it is found nowhere, so running it then fails
// with a message that names it.
std::string find_program(std::string const &name);
