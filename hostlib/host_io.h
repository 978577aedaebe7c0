#pragma once
// Input and output for the host tools (zqimage, zqsim): files read in place,
// the packed image's output file, showing raw bytes as text.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "hostlib/host_error.h"

// Bytes that lie elsewhere: in a vector, or in a mapped file.
struct Bytes_view
{
  const std::uint8_t *ptr = nullptr;
  std::size_t len = 0;

  Bytes_view() = default;
  Bytes_view(const std::uint8_t *p, std::size_t n) : ptr(p), len(n) {}
  Bytes_view(std::vector<std::uint8_t> const &v) : ptr(v.data()), len(v.size()) {}
  // A view of a temporary would dangle at once.
  Bytes_view(std::vector<std::uint8_t> &&) = delete;

  const std::uint8_t *data() const { return ptr; }
  std::size_t size() const { return len; }
  bool empty() const { return len == 0; }
  std::uint8_t operator[](std::size_t i) const { return ptr[i]; }
  const std::uint8_t *begin() const { return ptr; }
  const std::uint8_t *end() const { return ptr + len; }
  std::vector<std::uint8_t> copy() const { return std::vector<std::uint8_t>(begin(), end()); }
};

// Bytes read in place: a file mapped read-only, or a buffer in memory.
class Byte_source
{
public:
  virtual ~Byte_source() = default;
  virtual Bytes_view bytes() const = 0;
  // Brings the pages of `part` in before it is used as a whole (hashed,
  // copied, written out); throws Host_error when a file has shrunk beneath
  // them. Nothing to do for memory.
  virtual void load(Bytes_view) const {}
  // Lets the pages of `part` go from this process once they have been read;
  // a file's stay in the page cache. Nothing to do for memory.
  virtual void release(Bytes_view) const {}
  // Throws Host_error when a file shrank while it was mapped: what was read
  // of it since may have been zeros.
  virtual void check_intact() const {}
  // The file the bytes are read from, open for reading, so that its pages
  // can be mapped elsewhere too (the simulated RAM); -1 for memory.
  virtual int descriptor() const { return -1; }
};

class Memory_bytes : public Byte_source
{
public:
  explicit Memory_bytes(std::vector<std::uint8_t> bytes) : _bytes(std::move(bytes)) {}
  Bytes_view bytes() const override { return _bytes; }

private:
  std::vector<std::uint8_t> _bytes;
};

// A regular file mapped read-only. Throws Host_error "cannot read WHAT
// 'PATH': REASON" when it cannot be opened or is not a regular file (a FIFO
// or a device is refused at once, without waiting for a writer or reading
// anything). Should another program shrink the file while it is mapped, its
// pages past the new end read as zeros instead of ending the process with
// SIGBUS, and load() and check_intact() throw "cannot read WHAT 'PATH': the
// file shrank while it was read".
class Mapped_file : public Byte_source
{
public:
  Mapped_file(std::string const &path, std::string const &what);
  // The file open as `fd` (which stays open), named `path` in messages.
  Mapped_file(int fd, std::string const &path, std::string const &what);
  ~Mapped_file() override;
  Mapped_file(Mapped_file const &) = delete;
  Mapped_file &operator=(Mapped_file const &) = delete;

  Bytes_view bytes() const override { return {_data, _size}; }
  void load(Bytes_view part) const override;
  void release(Bytes_view part) const override;
  void check_intact() const override;
  int descriptor() const override { return _fd; }

  // Where the SIGBUS handler finds each mapping; for host_io.cc only.
  struct Mapping
  {
    Mapped_file const *file;
    Mapping *next;
    volatile std::sig_atomic_t shrank;
  };

private:
  void map(int fd);
  [[noreturn]] void fail(std::string const &why) const;

  std::string _path, _what;
  const std::uint8_t *_data = nullptr;
  std::size_t _size = 0;
  int _fd = -1; // a descriptor of its own, kept while the mapping is
  Mapping _mapping{this, nullptr, 0};
};

// Throws Host_error for the first mapped file that shrank while it was
// mapped (see Mapped_file); an output made of such bytes is not written.
void check_mapped_files_intact();

// A regular file read piece by piece with pread and open only while it is
// read, so that any number of them can wait their turn: a mapping or a
// descriptor kept for each would meet the kernel's limits. Its size is taken
// when it is named; should the file then hold less, reading it throws
// Host_error "cannot read WHAT 'PATH': the file shrank while it was read".
class Streamed_file
{
public:
  // Throws Host_error "cannot read WHAT 'PATH': REASON" as Mapped_file does.
  Streamed_file(std::string const &path, std::string const &what);

  std::uint64_t size() const { return _size; }
  std::string const &path() const { return _path; }
  // Hands the first size() bytes of the file to `take` a few MiB at a time.
  void read_pieces(std::function<void(Bytes_view)> const &take) const;

private:
  std::string _path, _what;
  std::uint64_t _size;
};

// Hands `part` of `source` (nullptr: plain memory) to `take` a few MiB at a
// time and lets each piece go once taken, so that hashing or copying a
// module or an image never holds it resident whole.
void for_each_piece(Bytes_view part, Byte_source const *source,
                    std::function<void(Bytes_view)> const &take);

// Where a packed image is written: memory or a file. The size is set first;
// every byte not written is zero.
class Image_sink
{
public:
  virtual ~Image_sink() = default;
  virtual void set_size(std::uint64_t size) = 0;
  virtual void write_at(std::uint64_t offset, Bytes_view bytes) = 0;
};

// `bytes` written to `out` from offset `at`, read piece by piece from
// `source` (see for_each_piece).
void write_pieces(Image_sink &out, std::uint64_t at, Bytes_view bytes, Byte_source const *source);

class Bytes_sink : public Image_sink
{
public:
  void set_size(std::uint64_t size) override { bytes.assign(size, 0); }
  void write_at(std::uint64_t offset, Bytes_view b) override;

  std::vector<std::uint8_t> bytes;
};

// The output file, written where no name shows it and linked into place by
// commit(): until then its path holds what it held before, and a failure, or
// the death of the process by any signal, SIGKILL included, leaves nothing
// behind (an unnamed file, O_TMPFILE, which the kernel drops with its last
// descriptor). Where the file system has no unnamed files (FAT, FUSE), it is
// written under a temporary name beside its path instead, .zqimage-PID-XXXXXX,
// which a failure and the terminating signals (SIGHUP, SIGINT, SIGQUIT,
// SIGPIPE, SIGTERM, SIGXCPU, SIGXFSZ) remove; one that SIGKILL left behind
// is removed by the next output written into its directory, once its
// process is gone. An existing output keeps its file mode (a new one gets
// 0644) where the file system keeps modes; one that keeps none (FAT) gives
// its own, and one that cannot set a file's size (fusefat) has it grow by
// a write at its end. An output that is a symbolic link is written through to the file
// it leads to, as cp does; a link that leads nowhere, or an output that
// exists but is not a regular file (a device, a directory), is refused
// rather than replaced.
// One at a time: the signal handler knows a single temporary name.
class Output_file : public Image_sink
{
public:
  explicit Output_file(std::string const &path);
  ~Output_file() override;
  Output_file(Output_file const &) = delete;
  Output_file &operator=(Output_file const &) = delete;

  void set_size(std::uint64_t size) override;
  void write_at(std::uint64_t offset, Bytes_view bytes) override;
  // What has been written so far, read back in place.
  std::shared_ptr<Mapped_file const> written() const;
  // A name under which another program (mkfs.vfat, mcopy) opens the file
  // being written, as long as this object is alive and uncommitted.
  std::string path_for_programs() const;
  void commit();

private:
  [[noreturn]] void fail(int error) const;
  void open_named_temporary(); // the fallback
  void name_temporary();       // links the unnamed file under a temporary name
  void discard();              // closes and removes any temporary file

  std::string _path;   // as given, for messages
  std::string _target; // where it is written: the file a symbolic link leads to
  std::string _temp;   // the temporary name, while there is one
  int _fd = -1;
  bool _unnamed = false;
};

// `bytes` (read piece by piece from `source`, see for_each_piece) as the
// file at path, through an Output_file: completely or not at all.
void write_file_atomically(std::string const &path, Bytes_view bytes,
                           Byte_source const *source = nullptr);

// The whole file at path, for small inputs that are needed as a copy.
// Throws Host_error "cannot read WHAT 'PATH': REASON" when it cannot be
// opened or read or is not a regular file (refused at once, unread).
std::vector<std::uint8_t> read_file(std::string const &path, std::string const &what);

// A directory of its own below the temporary directory (TMPDIR, else /tmp)
// for one run, named PREFIX-PID-XXXXXX (PREFIX "zqimage-WHAT") and removed
// with everything in it however the run ends but by SIGKILL: on a failure,
// and on the terminating signals of Output_file; what SIGKILL left is
// removed by remove_stale_scratch_directories, which every zqimage run and
// every Temp_dir calls. Throws Host_error when it cannot be made. One at a
// time: the signal handler knows a single directory.
// Removes the Temp_dirs named zqimage-WHAT that killed runs left in the
// temporary directory: those whose process is gone (a live run's stay,
// whoever's they are).
void remove_stale_scratch_directories();

class Temp_dir
{
public:
  explicit Temp_dir(std::string const &prefix);
  ~Temp_dir();
  Temp_dir(Temp_dir const &) = delete;
  Temp_dir &operator=(Temp_dir const &) = delete;

  std::filesystem::path const &path() const { return _path; }

private:
  std::filesystem::path _path;
};

// Writes `bytes` (read piece by piece from `source`, see for_each_piece) as
// the file at path, in place, in the place of whatever was there (a
// symbolic link is replaced, not written through): for the files of a
// Temp_dir, which goes as a whole. Throws Host_error "cannot write 'PATH'".
void write_temp_file(std::filesystem::path const &path, Bytes_view bytes,
                     Byte_source const *source = nullptr);

// Flushes standard output. Throws Host_error "cannot write standard output:
// REASON" when any of what the tool printed there did not arrive (a full
// disk, a device that takes nothing): a report that is lost is no success.
void flush_standard_output();

// Bytes from an image or from simulated memory as text for a terminal: every
// byte that is not printable ASCII shows as \xNN.
std::string printable(std::string const &bytes);
// A console line without the terminal's escape sequences: ESC [ ... final
// byte (the bold of "Key press reboots...", U-Boot's "ESC [6n") and the
// two-byte ones (ESC and one of 0x30-0x7e: U-Boot's "ESC 7"). Every other
// byte stays, a lone ESC too.
std::string without_escape_sequences(std::string const &line);
// A line the boot printed, for a message: without its escape sequences, a
// tab as a blank, any other byte as printable shows it.
std::string console_text(std::string const &line);
// The same, cut to its first 60 characters with "..." when longer: for
// names in error lines, which stay short whatever an image holds.
std::string brief(std::string const &bytes);

// A file of the installation the running program belongs to: PREFIX/relative
// for PREFIX/bin/NAME. The build tree's build/host/zqimage finds
// build/share/zqimage so; it has no lib/zq-bootstrap.
std::string installed_file(std::string const &relative);

// The bare bootstrapper zqimage pack takes when none is named:
// PREFIX/lib/zq-bootstrap/bootstrap.efi.
std::string default_bare_image();
