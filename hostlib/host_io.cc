// Files read in place or piece by piece, the tools' output files, raw bytes
// as text.
#include "hostlib/host_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace {

// Small enough to stay in the processor's caches between hashing a piece
// and copying it, large enough that the calls per piece do not count.
constexpr std::size_t piece_size = 1 << 20;

std::string reason(int code) { return std::strerror(code); }

Host_error read_error(std::string const &path, std::string const &what, std::string const &why)
{
  return Host_error{"cannot read " + what + " '" + path + "': " + why};
}

const char shrank[] = "the file shrank while it was read (another program changed it)";

// The file at path opened for reading, refused at once unless it is a
// regular file: without O_NONBLOCK opening a FIFO waits for a writer, and a
// device such as /dev/zero would be read without end.
int open_input(std::string const &path, std::string const &what, struct stat *st)
{
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw read_error(path, what, reason(errno));
  if (fstat(fd, st) != 0)
    {
      int code = errno;
      ::close(fd);
      throw read_error(path, what, reason(code));
    }
  if (!S_ISREG(st->st_mode))
    {
      ::close(fd);
      throw read_error(path, what, S_ISDIR(st->st_mode) ? reason(EISDIR) : "not a regular file");
    }
  return fd;
}

// The temporary output and directory a signal must remove, kept where the
// handler reaches them without allocating. Set and cleared with the signals
// blocked.
char pending_temp[4096];
volatile std::sig_atomic_t temp_pending = 0;
char pending_dir[4096];
volatile std::sig_atomic_t dir_pending = 0;
const int cleanup_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGXCPU, SIGXFSZ};

extern "C" void remove_temporaries_and_die(int sig)
{
  if (temp_pending)
    ::unlink(pending_temp);
  if (dir_pending)
    {
      // Removing a tree takes more than the calls a handler may make; a
      // child may run rm, and fork, exec and wait are among them.
      pid_t child = fork();
      if (child == 0)
        {
          char rm[] = "rm", rf[] = "-rf", end[] = "--";
          char *argv[] = {rm, rf, end, pending_dir, nullptr};
          execv("/bin/rm", argv);
          _exit(127);
        }
      if (child > 0)
        waitpid(child, nullptr, 0);
    }
  // Blocked while the handler runs: delivered with the default action, so
  // the tool ends as the signal says.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_cleanup_handlers()
{
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  struct sigaction action = {};
  action.sa_handler = remove_temporaries_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : cleanup_signals)
    sigaddset(&action.sa_mask, sig);
  for (int sig : cleanup_signals)
    {
      struct sigaction old;
      // A signal the caller ignores (nohup, a background job) stays ignored.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(sig, &action, nullptr);
    }
}

class Cleanup_signals_blocked
{
public:
  Cleanup_signals_blocked()
  {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals)
      sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &_old);
  }
  ~Cleanup_signals_blocked() { sigprocmask(SIG_SETMASK, &_old, nullptr); }

private:
  sigset_t _old;
};

void set_pending(char (&slot)[4096], volatile std::sig_atomic_t &pending, std::string const &path)
{
  Cleanup_signals_blocked blocked;
  std::memcpy(slot, path.c_str(), path.size() + 1);
  pending = 1;
}

void clear_pending(volatile std::sig_atomic_t &pending)
{
  Cleanup_signals_blocked blocked;
  pending = 0;
}

// Every live mapping, for the SIGBUS handler. Changed only outside the
// mapped reads that can fault, in the one thread the tools run.
Mapped_file::Mapping *mappings = nullptr;
const std::uintptr_t page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

std::uintptr_t page_up(std::uintptr_t v) { return (v + page_size - 1) & ~(page_size - 1); }

// A read past the end of a mapped file that shrank. The pages from the
// faulting one to the end of the mapping become zeros, the read goes on,
// and the file is marked: load() and check_intact() report it.
extern "C" void on_bus_error(int, siginfo_t *info, void *)
{
  auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Mapped_file::Mapping *m = mappings; m; m = m->next)
    {
      Bytes_view b = m->file->bytes();
      auto start = reinterpret_cast<std::uintptr_t>(b.data());
      if (at < start || at - start >= b.size())
        continue;
      std::uintptr_t from = at & ~(page_size - 1);
      void *zeros = mmap(reinterpret_cast<void *>(from), page_up(start + b.size()) - from,
                         PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED)
        break;
      m->shrank = 1;
      return;
    }
  // Not a mapped file's: the fault ends the process as it would have.
  ::signal(SIGBUS, SIG_DFL);
}

void install_bus_error_handler()
{
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  struct sigaction action = {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}

Mapped_file::Mapped_file(std::string const &path, std::string const &what)
: _path(path), _what(what)
{
  struct stat st;
  int fd = open_input(path, what, &st);
  try
    {
      map(fd);
    }
  catch (...)
    {
      ::close(fd);
      throw;
    }
  ::close(fd); // the mapping stays
}

Mapped_file::Mapped_file(int fd, std::string const &path, std::string const &what)
: _path(path), _what(what)
{
  map(fd);
}

void Mapped_file::map(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    fail(reason(errno));
  _size = static_cast<std::size_t>(st.st_size);
  if (!_size)
    return;
  install_bus_error_handler();
  void *p = mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED)
    fail(reason(errno));
  _data = static_cast<const std::uint8_t *>(p);
  _mapping.next = mappings;
  mappings = &_mapping;
  _fd = fcntl(fd, F_DUPFD_CLOEXEC, 0); // without one the pages are only copied
}

Mapped_file::~Mapped_file()
{
  if (_fd >= 0)
    ::close(_fd);
  if (!_data)
    return;
  for (Mapping **m = &mappings; *m; m = &(*m)->next)
    if (*m == &_mapping)
      {
        *m = _mapping.next;
        break;
      }
  munmap(const_cast<std::uint8_t *>(_data), _size);
}

void Mapped_file::fail(std::string const &why) const { throw read_error(_path, _what, why); }

void Mapped_file::load(Bytes_view part) const
{
  // A page that is no longer the file's faults here, not in a system call
  // (which would only fail with EFAULT) or in a library.
  for (std::size_t at = 0; at < part.size(); at += page_size)
    static_cast<void>(*static_cast<const volatile std::uint8_t *>(part.data() + at));
  check_intact();
}

void Mapped_file::release(Bytes_view part) const
{
  // Whole pages around the part: dropping a neighbour's page only means it
  // is mapped again from the page cache when read.
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(part.data()) & ~(page_size - 1);
  std::uintptr_t end = reinterpret_cast<std::uintptr_t>(part.end());
  madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

void Mapped_file::check_intact() const
{
  if (_mapping.shrank)
    fail(shrank);
}

void check_mapped_files_intact()
{
  for (Mapped_file::Mapping const *m = mappings; m; m = m->next)
    m->file->check_intact();
}

Streamed_file::Streamed_file(std::string const &path, std::string const &what)
: _path(path), _what(what)
{
  struct stat st;
  ::close(open_input(path, what, &st));
  _size = static_cast<std::uint64_t>(st.st_size);
}

void Streamed_file::read_pieces(std::function<void(Bytes_view)> const &take) const
{
  struct stat st;
  int fd = open_input(_path, _what, &st);
  std::vector<std::uint8_t> piece(std::min<std::uint64_t>(piece_size, _size));
  try
    {
      for (std::uint64_t done = 0; done < _size;)
        {
          std::size_t want
            = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), _size - done));
          ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(done));
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0)
            throw read_error(_path, _what, reason(errno));
          if (n == 0)
            throw read_error(_path, _what, shrank);
          take(Bytes_view(piece.data(), static_cast<std::size_t>(n)));
          done += static_cast<std::uint64_t>(n);
        }
    }
  catch (...)
    {
      ::close(fd);
      throw;
    }
  ::close(fd);
}

void for_each_piece(Bytes_view part, Byte_source const *source,
                    std::function<void(Bytes_view)> const &take)
{
  for (std::size_t done = 0; done < part.size();)
    {
      Bytes_view piece(part.data() + done, std::min(piece_size, part.size() - done));
      if (source)
        source->load(piece);
      take(piece);
      if (source)
        source->release(piece);
      done += piece.size();
    }
}

void write_pieces(Image_sink &out, std::uint64_t at, Bytes_view bytes, Byte_source const *source)
{
  for_each_piece(bytes, source, [&](Bytes_view piece) {
    out.write_at(at, piece);
    at += piece.size();
  });
}

void Bytes_sink::write_at(std::uint64_t offset, Bytes_view b)
{
  if (offset > bytes.size() || bytes.size() - offset < b.size())
    throw Host_error{"write past the end of the image"};
  std::copy(b.begin(), b.end(), bytes.begin() + offset);
}

namespace {

std::string directory_of(std::string const &path)
{
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Temporaries carry the process that made them: PREFIX-PID-XXXXXX, PREFIX
// ".zqimage" beside an output (hidden, and short enough beside any name the
// tools write), "zqimage-WHAT" for a Temp_dir.
std::string temporary_pattern(std::string const &dir, std::string const &prefix)
{
  return dir + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
}

const char output_temporary_prefix[] = ".zqimage";

// The process that `name` names as a temporary of temporary_pattern with
// PREFIX `prefix` ("zqimage-" for any Temp_dir), or 0 for any other name.
pid_t process_of_temporary(std::string const &name, std::string const &prefix)
{
  constexpr std::size_t random_part = 6;
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + random_part + 3
      || name[name.size() - random_part - 1] != '-')
    return 0;
  std::size_t end = name.size() - random_part - 1;
  std::size_t start = name.rfind('-', end - 1);
  if (start == std::string::npos || start + 1 < prefix.size() || start + 1 == end
      || end - start > 10)
    return 0;
  pid_t pid = 0;
  for (std::size_t i = start + 1; i < end; ++i)
    {
      if (!std::isdigit(static_cast<unsigned char>(name[i])))
        return 0;
      pid = pid * 10 + (name[i] - '0');
    }
  return pid;
}

bool process_lives(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A name beside `path` that nothing has yet, for an unnamed output's link.
std::string temporary_name(std::string const &path)
{
  static std::mt19937_64 pick{std::random_device{}()};
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = temporary_pattern(directory_of(path), output_temporary_prefix);
  for (std::size_t i = name.size() - 6; i < name.size(); ++i)
    name[i] = letters[pick() % (sizeof letters - 1)];
  return name;
}

// Where an output named `path` is written: the path itself, or for a
// symbolic link the file it leads to, which is written through as cp writes
// through it. A link that leads nowhere is refused: what it would create is
// the link's business, not the tool's.
std::string output_target(std::string const &path)
{
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return path;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (!ec)
    return target.string();
  std::error_code ignored;
  std::string to = std::filesystem::read_symlink(path, ignored).string();
  throw Host_error{"cannot write '" + path + "': a symbolic link to '" + to + "', which "
                   + (ec == std::errc::no_such_file_or_directory
                        ? std::string("does not exist")
                        : "cannot be followed: " + ec.message())
                   + " (a link is written through, never replaced)"};
}

// What a file system answers for a call on a file of ours that it cannot
// make: the kernel's vfat refuses a mode with EPERM, fusefat has no call for
// a mode (ENOSYS) and grows no file by ftruncate (EPERM), others say
// EOPNOTSUPP.
bool cannot_on_this_file_system(int error)
{
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

}

namespace {

// Removes from `dir` what killed runs left: the entries of `type` named for
// a process that is gone (a live run's stay, whoever's they are).
void remove_stale_temporaries(std::string const &dir, std::string const &prefix, mode_t type)
{
  DIR *d = ::opendir(dir.c_str());
  if (!d)
    return;
  while (dirent *entry = ::readdir(d))
    {
      pid_t pid = process_of_temporary(entry->d_name, prefix);
      std::filesystem::path stale = std::filesystem::path(dir) / entry->d_name;
      struct stat st;
      if (pid <= 0 || pid == getpid() || process_lives(pid) || ::lstat(stale.c_str(), &st) != 0
          || (st.st_mode & S_IFMT) != type)
        continue;
      std::error_code ignored;
      std::filesystem::remove_all(stale, ignored);
    }
  ::closedir(d);
}

}

Output_file::Output_file(std::string const &path) : _path(path), _target(output_target(path))
{
  struct stat st;
  bool exists = ::stat(_target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode))
    throw Host_error{"cannot write '" + path + "': not a regular file"};
  std::string dir = directory_of(_target);
  if (temporary_pattern(dir, output_temporary_prefix).size() >= sizeof pending_temp)
    fail(ENAMETOOLONG);
  install_cleanup_handlers();
  remove_stale_temporaries(dir, std::string(output_temporary_prefix) + "-", S_IFREG);

  // Linking an unnamed file into place goes through /proc. A file system
  // without unnamed files refuses O_TMPFILE with EOPNOTSUPP (a kernel that
  // predates it, with EISDIR).
  bool proc = ::access("/proc/self/fd", F_OK) == 0;
  if (proc)
    _fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  _unnamed = _fd >= 0;
  if (!_unnamed)
    {
      if (proc && errno != EOPNOTSUPP && errno != EISDIR)
        fail(errno);
      open_named_temporary();
    }
  // A mode the file system cannot keep is none of the output's business:
  // the file is written all the same, with the mode the file system gives.
  if (fchmod(_fd, exists ? st.st_mode & 0777 : 0644) != 0 && !cannot_on_this_file_system(errno))
    {
      int code = errno;
      discard(); // no destructor runs for a constructor that throws
      fail(code);
    }
}

void Output_file::open_named_temporary()
{
  std::string temp = temporary_pattern(directory_of(_target), output_temporary_prefix);
  Cleanup_signals_blocked blocked;
  _fd = mkostemp(temp.data(), O_CLOEXEC);
  if (_fd < 0)
    fail(errno);
  _temp = temp;
  set_pending(pending_temp, temp_pending, _temp);
}

Output_file::~Output_file() { discard(); }

void Output_file::discard()
{
  if (_fd >= 0)
    ::close(_fd);
  _fd = -1;
  if (!_temp.empty())
    {
      Cleanup_signals_blocked blocked;
      ::unlink(_temp.c_str());
      _temp.clear();
      clear_pending(temp_pending);
    }
}

void Output_file::fail(int error) const
{
  throw Host_error{"cannot write '" + _path + "': " + reason(error)};
}

void Output_file::set_size(std::uint64_t size)
{
  if (ftruncate(_fd, static_cast<off_t>(size)) == 0)
    return;
  // The file, still empty, grows by a byte written at its end where the
  // file system cannot set its size: what lies before reads as zeros.
  if (!cannot_on_this_file_system(errno) || size == 0)
    fail(errno);
  static const std::uint8_t zero = 0;
  write_at(size - 1, Bytes_view(&zero, 1));
}

void Output_file::write_at(std::uint64_t offset, Bytes_view b)
{
  for (std::size_t done = 0; done < b.size();)
    {
      ssize_t n
        = ::pwrite(_fd, b.data() + done, b.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno != EINTR)
        fail(errno);
      if (n > 0)
        done += static_cast<std::size_t>(n);
    }
}

std::shared_ptr<Mapped_file const> Output_file::written() const
{
  return std::make_shared<Mapped_file>(_fd, _path, "packed image");
}

std::string Output_file::path_for_programs() const
{
  // The descriptor's link in /proc opens the file itself, unnamed or not,
  // whatever characters its temporary name holds.
  if (_unnamed || ::access("/proc/self/fd", F_OK) == 0)
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(_fd);
  return _temp;
}

void Output_file::name_temporary()
{
  std::string proc = "/proc/self/fd/" + std::to_string(_fd);
  for (;;)
    {
      std::string temp = temporary_name(_target);
      Cleanup_signals_blocked blocked;
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
        {
          _temp = temp;
          set_pending(pending_temp, temp_pending, _temp);
          return;
        }
      if (errno != EEXIST)
        fail(errno);
    }
}

void Output_file::commit()
{
  check_mapped_files_intact();
  if (fsync(_fd) != 0)
    fail(errno);
  if (_unnamed)
    {
      // A new output takes its name at once; an existing one is replaced
      // by a rename, which needs a name to rename from for the moment
      // between the two calls (the terminating signals wait meanwhile).
      std::string proc = "/proc/self/fd/" + std::to_string(_fd);
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, _target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        {
          discard();
          return;
        }
      if (errno != EEXIST)
        fail(errno);
    }
  Cleanup_signals_blocked blocked;
  if (_unnamed)
    name_temporary();
  int fd = _fd;
  _fd = -1;
  if (::close(fd) != 0)
    fail(errno);
  if (std::rename(_temp.c_str(), _target.c_str()) != 0)
    fail(errno);
  _temp.clear();
  clear_pending(temp_pending);
}

void write_file_atomically(std::string const &path, Bytes_view bytes, Byte_source const *source)
{
  Output_file out(path);
  out.set_size(bytes.size());
  write_pieces(out, 0, bytes, source);
  out.commit();
}

std::vector<std::uint8_t> read_file(std::string const &path, std::string const &what)
{
  struct stat st;
  int fd = open_input(path, what, &st);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;)
    {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0)
        break;
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          int code = errno;
          ::close(fd);
          throw read_error(path, what, reason(code));
        }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  ::close(fd);
  return bytes;
}

namespace {

std::string temporary_directory()
{
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : tmp.string();
}

}

void remove_stale_scratch_directories()
{
  remove_stale_temporaries(temporary_directory(), "zqimage-", S_IFDIR);
}

Temp_dir::Temp_dir(std::string const &prefix)
{
  std::string dir = temporary_directory();
  std::string pattern = temporary_pattern(dir, prefix);
  if (pattern.size() >= sizeof pending_dir)
    throw Host_error{"cannot make a temporary directory '" + pattern
                     + "': " + reason(ENAMETOOLONG)};
  install_cleanup_handlers();
  remove_stale_scratch_directories();
  Cleanup_signals_blocked blocked;
  if (!mkdtemp(pattern.data()))
    throw Host_error{"cannot make a temporary directory '" + pattern + "': " + reason(errno)};
  _path = pattern;
  set_pending(pending_dir, dir_pending, pattern);
}

Temp_dir::~Temp_dir()
{
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
  clear_pending(dir_pending);
}

void write_temp_file(std::filesystem::path const &path, Bytes_view bytes, Byte_source const *source)
{
  // What was there goes first: a link staged in its place is replaced, never
  // written through.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::ofstream out(path, std::ios::binary);
  for_each_piece(bytes, source, [&](Bytes_view piece) {
    out.write(reinterpret_cast<const char *>(piece.data()),
              static_cast<std::streamsize>(piece.size()));
  });
  out.close();
  if (!out)
    throw Host_error{"cannot write '" + path.string() + "'"};
}

void flush_standard_output()
{
  // A failure of an earlier write only set the error flag; its errno is gone.
  if (std::fflush(stdout) != 0)
    throw Host_error{std::string("cannot write standard output: ") + reason(errno)};
  if (std::ferror(stdout))
    throw Host_error{"cannot write standard output"};
}

std::string printable(std::string const &bytes)
{
  std::string out;
  for (unsigned char c : bytes)
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
      }
  return out;
}

std::string without_escape_sequences(std::string const &line)
{
  std::string kept;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] != '\x1b')
      kept += line[i];
    else if (i + 1 < line.size() && line[i + 1] == '[')
      {
        // Parameter and intermediate bytes, then one final byte (0x40-0x7e).
        i += 2;
        while (i < line.size() && (line[i] < 0x40 || line[i] > 0x7e))
          ++i;
      }
    else if (i + 1 < line.size() && line[i + 1] >= 0x30 && line[i + 1] <= 0x7e)
      ++i; // ESC and the one character after it ("ESC 7")
    else
      kept += line[i]; // no sequence: the ESC stays
  return kept;
}

std::string console_text(std::string const &line)
{
  std::string kept = without_escape_sequences(line);
  std::replace(kept.begin(), kept.end(), '\t', ' ');
  return printable(kept);
}

std::string brief(std::string const &bytes)
{
  constexpr std::size_t shown = 60;
  return bytes.size() <= shown ? printable(bytes) : printable(bytes.substr(0, shown)) + "...";
}

std::string installed_file(std::string const &relative)
{
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return relative;
  return (self.parent_path().parent_path() / relative).string();
}

std::string default_bare_image() { return installed_file("lib/zq-bootstrap/bootstrap.efi"); }
