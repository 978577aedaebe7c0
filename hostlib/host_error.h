#pragma once
// The one error of the host side: the host library, the simulator's host
// side and the command lines throw it; each program's main catches it once,
// prints its message after the program's name and ends with its status.

#include <exception>
#include <string>

struct Host_error
{
  // The exit status, as zqimage's go; a tool whose statuses say more
  // (zqsim's 2 to 4 tell how the boot ended) maps these onto its own.
  enum Status
  {
    Failure = 1, // an input that cannot be read or used, work that failed
    Usage = 2,   // a command line that parses but makes no sense
  };

  std::string message; // follows "PROGRAM: "; names the file or the option at fault
  Status status = Failure;
};

// Ends the work in hand with the failure `why`.
[[noreturn]] inline void fail(std::string const &why) { throw Host_error{why}; }

// What `work` returns; a Host_error it throws goes on with `context` (the
// file or the step at fault: "image 'boot.efi': ") before its message.
template <class Work> auto with_context(std::string const &context, Work &&work) -> decltype(work())
{
  try
    {
      return work();
    }
  catch (Host_error const &e)
    {
      throw Host_error{context + e.message, e.status};
    }
}

// The exception being handled, as a Host_error: a Host_error as it is, one
// of the C++ library (out of memory, above all) as a failure with its text.
// Only for a main's handler of every exception (catch (...)); any other
// exception goes on from there, as if it had not been caught.
inline Host_error current_error()
{
  try
    {
      throw;
    }
  catch (Host_error const &e)
    {
      return e;
    }
  catch (std::exception const &e)
    {
      return Host_error{e.what()};
    }
}
