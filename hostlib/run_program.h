#pragma once
// Running an external program from the host tools: always from an argument
// vector, never through a shell, so no file name is ever parsed as a command.

#include <string>
#include <vector>

// Where a program's standard input comes from: /dev/null, or ours (for a
// program that may ask for a pass phrase).
enum class Program_input
{
  none,
  ours
};

// The program named by argv[0] (looked up in PATH when it holds no "/"),
// with both of its outputs in the file `log`, which is written afresh.
// Throws Host_error "cannot run NAME: REASON" when it cannot be started, and
// "NAME failed (exit status N): LAST LINES OF LOG" when it ends with anything
// but status 0.
void run_program(std::vector<std::string> const &argv, std::string const &log,
                 Program_input input = Program_input::none);

// The same for a program whose exit status is an answer: returns the status,
// and throws only when the program cannot be started or ends by a signal.
int program_exit_status(std::vector<std::string> const &argv, std::string const &log,
                        Program_input input = Program_input::none);

// The full path of a program: PATH first, then the system directories that
// an ordinary user's PATH often lacks (/usr/sbin, /sbin: mkdosfs lives there).
// Returns `name` itself when it is found nowhere, so running it then fails
// with a message that names it.
std::string find_program(std::string const &name);
