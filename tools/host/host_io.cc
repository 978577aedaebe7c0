// Files read in place, the packed image's output file, raw bytes as text.
#include "tools/host/host_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include "tools/host/packer.h"

namespace {

// Small enough to stay in the processor's caches between hashing a piece
// and copying it, large enough that the calls per piece do not count.
constexpr std::size_t piece_size = 1 << 20;

// Takes the code as an argument so that callers can save errno before a cleanup call such as
// close() overwrites it.
std::string reason(int code) { return std::strerror(code); }

// The temporary output a signal must remove, kept where the handler can
// reach it without allocating. Set and cleared with the signals blocked.
char pending_temp[4096];
volatile std::sig_atomic_t temp_pending = 0;
const int cleanup_signals[] = {SIGINT, SIGTERM};

extern "C" void remove_temp_and_die(int sig)
{
  // Only unlink, signal and raise are called here, all of which POSIX allows in a signal handler;
  // nothing that allocates or locks may be added.
  if (temp_pending)
    ::unlink(pending_temp);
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
  action.sa_handler = remove_temp_and_die;
  // Both signals are masked while the handler runs, so a SIGTERM cannot interrupt the cleanup
  // begun by a SIGINT.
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

// Holds the cleanup signals back for a scope. One that arrives meanwhile stays pending and is
// delivered once the destructor restores the earlier mask, so a signal the caller had already
// blocked remains blocked.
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

}

Mapped_file::Mapped_file(std::string const &path, std::string const &what)
{
  auto error = [&](std::string const &why) {
    return Pack_error{"cannot read " + what + " '" + path + "': " + why};
  };

  // Without O_NONBLOCK opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw error(reason(errno));
  struct stat st;
  if (fstat(fd, &st) != 0)
    {
      int code = errno;
      ::close(fd);
      throw error(reason(code));
    }
  // Tested on the open descriptor, not the path, so the file checked is the one mapped below.
  if (!S_ISREG(st.st_mode))
    {
      ::close(fd);
      throw error(S_ISDIR(st.st_mode) ? reason(EISDIR) : "not a regular file");
    }
  _size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file gets no mapping and the destructor has nothing to
  // unmap.
  if (_size)
    {
      void *p = mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED)
        {
          int code = errno;
          ::close(fd);
          throw error(reason(code));
        }
      _data = static_cast<const std::uint8_t *>(p);
    }
  ::close(fd); // the mapping stays
}

Mapped_file::~Mapped_file()
{
  if (_data)
    munmap(const_cast<std::uint8_t *>(_data), _size);
}

void Mapped_file::release(Bytes_view part) const
{
  // Whole pages around the part: dropping a neighbour's page only means it
  // is mapped again from the page cache when read.
  std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start. With 4096-byte pages, a part at 0x1234 gives 0x1000; the
  // kernel rounds the length up to whole pages itself.
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(part.data()) & ~(page - 1);
  std::uintptr_t end = reinterpret_cast<std::uintptr_t>(part.end());
  madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

// Hands out 2.5 MiB as pieces of 1, 1 and 0.5 MiB, releasing each only after `take` has returned.
// An empty part makes no call, and a null source means nothing is released.
void for_each_piece(Bytes_view part, Byte_source const *source,
                    std::function<void(Bytes_view)> const &take)
{
  for (std::size_t done = 0; done < part.size();)
    {
      Bytes_view piece(part.data() + done, std::min(piece_size, part.size() - done));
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
  // The offset is compared first so that the subtraction cannot wrap. With 10 bytes, offset 8
  // leaves room for 2, so writing 3 throws.
  if (offset > bytes.size() || bytes.size() - offset < b.size())
    throw Pack_error{"write past the end of the image"};
  std::copy(b.begin(), b.end(), bytes.begin() + offset);
}

Output_file::Output_file(std::string const &path) : _path(path)
{
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode))
    throw Pack_error{"cannot write '" + path + "': not a regular file"};

  // The temporary sits beside the target, which keeps both on one filesystem, as rename() in
  // commit() requires.
  _temp = path + ".XXXXXX";
  if (_temp.size() >= sizeof pending_temp)
    fail(ENAMETOOLONG);
  install_cleanup_handlers();
  {
    // Blocked from before the file exists until its name is recorded; a signal in between would
    // leave the temporary behind.
    Cleanup_signals_blocked blocked;
    _fd = mkstemp(_temp.data());
    if (_fd < 0)
      {
        int code = errno;
        _temp.clear();
        fail(code);
      }
    std::memcpy(pending_temp, _temp.c_str(), _temp.size() + 1);
    temp_pending = 1;
  }
  // mkstemp creates the file with mode 0600. A replaced file's permission bits carry over, so 0755
  // stays 0755; a new file gets 0644 whatever the umask.
  if (fchmod(_fd, exists ? st.st_mode & 0777 : 0644) != 0)
    {
      int code = errno;
      discard(); // no destructor runs for a constructor that throws
      fail(code);
    }
}

Output_file::~Output_file() { discard(); }

// Can be called repeatedly: the descriptor and the name are each reset once dealt with. After a
// successful commit() both are already reset, so the destructor leaves the finished file alone.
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
      temp_pending = 0;
    }
}

void Output_file::fail(int error) const
{
  throw Pack_error{"cannot write '" + _path + "': " + reason(error)};
}

void Output_file::set_size(std::uint64_t size)
{
  if (ftruncate(_fd, static_cast<off_t>(size)) != 0)
    fail(errno);
}

// pwrite may store fewer bytes than asked, so the loop resumes at offset + done. An interrupted
// call leaves `done` unchanged and is simply repeated.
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

// Opens the temporary by its name, so it must be called before commit() renames the file and
// clears that name.
std::shared_ptr<Mapped_file const> Output_file::written() const
{
  return std::make_shared<Mapped_file>(_temp, "packed image");
}

// The data is synced before the rename, so the target's name does not come to stand for contents
// still unwritten. If a step fails, _temp is still set and the destructor removes the temporary.
void Output_file::commit()
{
  if (fsync(_fd) != 0)
    fail(errno);
  int fd = _fd;
  // Reset before close(), so that a failed close is not repeated on the same descriptor by
  // discard().
  _fd = -1;
  if (::close(fd) != 0)
    fail(errno);
  Cleanup_signals_blocked blocked;
  if (std::rename(_temp.c_str(), _path.c_str()) != 0)
    fail(errno);
  _temp.clear();
  temp_pending = 0;
}

// An exception before the rename destroys `out`, which removes the temporary and leaves any
// earlier file at path as it was.
void write_file_atomically(std::string const &path, Bytes_view bytes, Byte_source const *source)
{
  Output_file out(path);
  out.set_size(bytes.size());
  write_pieces(out, 0, bytes, source);
  out.commit();
}

// Reads until end of file instead of relying on a reported size, so pipes work too, unlike with
// Mapped_file.
std::vector<std::uint8_t> read_file(std::string const &path, std::string const &what)
{
  auto error = [&](int code) {
    return Pack_error{"cannot read " + what + " '" + path + "': " + std::strerror(code)};
  };

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw error(errno);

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
          int code = errno; // EISDIR for a directory
          ::close(fd);
          throw error(code);
        }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  ::close(fd);
  return bytes;
}

Temp_dir::Temp_dir(std::string const &prefix)
{
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  std::string pattern = ((ec ? "/tmp" : tmp) / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` afterwards holds the real directory name.
  if (!mkdtemp(pattern.data()))
    throw Pack_error{"cannot make a temporary directory '" + pattern
                     + "': " + std::strerror(errno)};
  _path = pattern;
}

Temp_dir::~Temp_dir()
{
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

void write_temp_file(std::filesystem::path const &path, Bytes_view bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close() because buffered bytes may fail only when flushed; a failed open shows
  // up here as well.
  if (!out)
    throw Pack_error{"cannot write '" + path.string() + "'"};
}

void flush_standard_output()
{
  // A failure of an earlier write only set the error flag; its errno is gone.
  if (std::fflush(stdout) != 0)
    throw Pack_error{std::string("cannot write standard output: ") + reason(errno)};
  if (std::ferror(stdout))
    throw Pack_error{"cannot write standard output"};
}

std::string printable(std::string const &bytes)
{
  std::string out;
  // The unsigned type matters: a negative char would be widened with its sign, and byte 0xe9 would
  // print as \xffffffe9 instead of \xe9.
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
