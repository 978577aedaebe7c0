// Running external programs without a shell.
#include "hostlib/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include "hostlib/packer.h"

// Starts a program directly from an argument vector, waits for it to end and turns its wait status
// into a return value or a Host_error. Both running functions go through wait_status, which sends
// the program's output to the log; on failure the log is read back for the message. The path
// lookup is separate, and its result can serve as argv[0].
extern char **environ;

namespace {

// The last few lines a failing program wrote, for the error message.
std::string tail_of(std::string const &log)
{
  constexpr std::size_t max_lines = 8;
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    {
      if (line.empty())
        continue;
      lines.push_back(line);
      if (lines.size() > max_lines)
        lines.erase(lines.begin());
    }
  std::string text;
  for (std::string const &l : lines)
    text += "\n  " + l;
  return text;
}

// Runs the program to its end; its wait status.
int wait_status(std::vector<std::string> const &argv, std::string const &log, Program_input input)
{
  // An empty argv throws std::out_of_range here, so the callers may use argv[0] once this function
  // has returned.
  std::string const &name = argv.at(0);
  std::vector<char *> args;
  for (std::string const &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input == Program_input::none)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must come after descriptor 1 is opened, since the actions run in order. Sharing one open file
  // gives both streams a common offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int error = posix_spawnp(&pid, name.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; errno is not what to read here.
  if (error)
    throw Host_error{"cannot run " + name + ": " + std::strerror(error)};

  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      throw Host_error{"cannot wait for " + name + ": " + std::strerror(errno)};
  return status;
}

[[noreturn]] void fail(std::string const &name, std::string const &log, std::string const &how)
{
  throw Host_error{name + " failed (" + how + "):" + tail_of(log)};
}

}

void run_program(std::vector<std::string> const &argv, std::string const &log, Program_input input)
{
  int status = wait_status(argv, log, input);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return;
  fail(argv[0], log,
       WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                         : "signal " + std::to_string(WTERMSIG(status)));
}

int program_exit_status(std::vector<std::string> const &argv, std::string const &log,
                        Program_input input)
{
  int status = wait_status(argv, log, input);
  // Without WUNTRACED, waitpid reports only an exit or a fatal signal, so past this test
  // WEXITSTATUS is valid.
  if (WIFSIGNALED(status))
    fail(argv[0], log, "signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

std::string find_program(std::string const &name)
{
  if (name.find('/') != std::string::npos)
    return name;
  const char *path = std::getenv("PATH");
  std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  return name;
}
