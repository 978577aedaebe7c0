// Inputs and outputs of the host tools: inputs that are no regular files,
// files that shrink while they are read, outputs that show no name before
// they are whole, outputs through symbolic links, what killed runs left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include "hostlib/bare_image.h"
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A directory of the test's own, removed at the end.
struct Scratch
{
  Temp_dir dir{"host-io-test"};
  std::string path(const char *name) const { return (dir.path() / name).string(); }
  std::vector<std::string> names() const
  {
    std::vector<std::string> found;
    for (auto const &e : fs::directory_iterator(dir.path()))
      found.push_back(e.path().filename().string());
    return found;
  }
};

void write(std::string const &path, Bytes const &bytes)
{
  std::ofstream(path, std::ios::binary)
    .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::string error_of(std::function<void()> const &run)
{
  try
    {
      run();
    }
  catch (Host_error const &e)
    {
      return e.message;
    }
  return "";
}

// A packed image whose second module is large enough to lie pages away
// from the module information.
Bytes packed_image()
{
  Pack_input in;
  in.modules.push_back({1, "kernel", "kernel", Bytes(100, 0x4b), {}, {}, {}});
  in.modules.push_back({0, "big", "big", Bytes(3 << 20, 0x62), {}, {}, {}});
  return pack_image(make_bare_image(), in);
}

}

TEST(HostIo, InputsThatAreNoRegularFilesAreRefusedUnread)
{
  const std::string message = "cannot read input '/dev/zero': not a regular file";
  EXPECT_EQ(error_of([] { Mapped_file("/dev/zero", "input"); }), message);
  EXPECT_EQ(error_of([] { Streamed_file("/dev/zero", "input"); }), message);
  EXPECT_EQ(error_of([] { read_file("/dev/zero", "input"); }), message);

  Scratch s;
  std::string fifo = s.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { read_file(fifo, "input"); }),
            "cannot read input '" + fifo + "': not a regular file");
  EXPECT_EQ(error_of([&] { read_file(s.path(""), "input"); }),
            "cannot read input '" + s.path("") + "': Is a directory");
}

// The pages past the new end read as zeros instead of ending the process
// with SIGBUS; whoever reads the file hears that it shrank, naming it.
TEST(HostIo, AMappedFileThatShrinksIsAnErrorNamingIt)
{
  Scratch s;
  std::string path = s.path("image.efi");
  Bytes image = packed_image();
  write(path, image);
  std::string shrank = "cannot read image '" + path
                       + "': the file shrank while it was read (another program "
                         "changed it)";

  {
    Mapped_file file(path, "image");
    ASSERT_EQ(truncate(path.c_str(), 8192), 0);
    EXPECT_EQ(error_of([&] { md5_hex(file.bytes(), &file); }), shrank);
    EXPECT_EQ(error_of([] { check_mapped_files_intact(); }), shrank);
  }
  EXPECT_EQ(error_of([] { check_mapped_files_intact(); }), "");

  // Read back as an image: the shrinking is the error, not what zeros make.
  write(path, image);
  auto file = std::make_shared<Mapped_file>(path, "image");
  ASSERT_EQ(truncate(path.c_str(), image.size() - 4096), 0);
  EXPECT_EQ(error_of([&] { read_packed_image(file); }), "");
  EXPECT_EQ(error_of([&] { verify_digests(read_packed_image(file)); }), shrank);
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(error_of([&] { read_packed_image(file); }), shrank);
}

// A module file is read when the image is written; one that is shorter by
// then is named, and no image is written.
TEST(HostIo, AStreamedFileThatShrinksIsAnErrorNamingIt)
{
  Scratch s;
  std::string path = s.path("module.bin");
  write(path, Bytes(3 << 20, 0x6d));
  Module_spec m;
  m.name = m.cmdline = "module.bin";
  m.file.emplace(path, "module file");
  EXPECT_EQ(m.size(), 3u << 20);
  ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);

  Pack_input in;
  in.modules = {m};
  EXPECT_EQ(error_of([&] { pack_image(make_bare_image(), in); }),
            "cannot read module file '" + path
              + "': the file shrank while it was read (another program changed it)");
}

// Until commit() the output's directory holds nothing new; after it, the
// output alone, with what was there before replaced and its mode kept.
TEST(HostIo, AnOutputShowsNoNameBeforeItIsWhole)
{
  Scratch s;
  std::string path = s.path("out.efi");
  bool unnamed = [&] {
    int fd = ::open(s.dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0)
      ::close(fd);
    return fd >= 0;
  }();
  if (!unnamed)
    GTEST_SKIP() << "the file system has no unnamed files (O_TMPFILE)";

  for (bool existed : {false, true})
    {
      SCOPED_TRACE(existed);
      if (existed)
        {
          write(path, Bytes{'o', 'l', 'd'});
          ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        }
      auto before = s.names();
      {
        Output_file out(path);
        out.set_size(5);
        Bytes text{'n', 'e', 'w', '!', '\n'};
        out.write_at(0, text);
        EXPECT_EQ(out.written()->bytes().size(), 5u);
        EXPECT_EQ(s.names(), before);
        out.commit();
      }
      EXPECT_EQ(s.names(), std::vector<std::string>{"out.efi"});
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "new!\n");
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, existed ? 0640u : 0644u);
    }

  // Given up: what was there stays, nothing else appears.
  {
    Output_file out(path);
    out.set_size(3);
  }
  EXPECT_EQ(s.names(), std::vector<std::string>{"out.efi"});
  EXPECT_EQ(fs::file_size(path), 5u);
}

// The scratch directory of sdcard and sign goes on the terminating signals
// too, with everything in it.
TEST(HostIo, ATemporaryDirectoryGoesOnATerminatingSignal)
{
  Scratch s;
  std::string tmpdir = s.path("tmp");
  fs::create_directory(tmpdir);
  for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
    {
      SCOPED_TRACE(sig);
      EXPECT_EXIT(
        {
          ::setenv("TMPDIR", tmpdir.c_str(), 1);
          Temp_dir work("signalled");
          fs::create_directories(work.path() / "root" / "EFI");
          write((work.path() / "root" / "EFI" / "file").string(), Bytes(100, 1));
          std::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
      EXPECT_TRUE(fs::is_empty(tmpdir));
    }
}

// A line of the boot's console in a message: the terminal's control
// sequences go, a tab reads as a blank, other control bytes show as \xNN.
TEST(ConsoleText, PlainWordsOfAConsoleLine)
{
  struct Case
  {
    const char *line, *text;
  } const cases[] = {
    {"\x1b[1mKey press reboots...\x1b[m", "Key press reboots..."},
    {"regions:\t    [0, 3]", "regions:     [0, 3]"},
    {"\x1b[38;5;1mred\x1b[0m text", "red text"},
    {"bell\x07", "bell\\x07"},
    {"lone \x1b escape", "lone \\x1b escape"},
    {"\x1b" "7saved\x1b" "8 cursor", "saved cursor"},
    {"cut \x1b[1", "cut "},
  };
  for (Case const &c : cases)
    EXPECT_EQ(console_text(c.line), c.text) << c.line;
}

// What killed runs left beside an output or in the temporary directory is
// removed by the next output written there or the next scratch directory,
// but only where the process its name carries is gone; a live run's stays,
// and so does every other name.
TEST(HostIo, TemporariesOfKilledRunsGoWithTheNextRun)
{
  Scratch s;
  pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  std::string dead = std::to_string(gone), live = std::to_string(getppid());
  std::vector<std::string> files{
    ".zqimage-" + dead + "-AbC123",        ".zqimage-" + live + "-AbC123",
    "out.efi.zqimage-" + dead + "-AbC123", ".zqimage-" + dead + "-AbC",
    ".zqimage-x" + dead + "-AbC123",       "zqimage-sdcard-" + dead + "-XyZ789.txt"};
  std::vector<std::string> dirs{"zqimage-sdcard-" + dead + "-XyZ789",
                                "zqimage-sdcard-" + live + "-XyZ789",
                                ".zqimage-" + dead + "-XyZ789", "zqimage-" + dead + "-XyZ78"};
  for (std::string const &name : files)
    write(s.path(name.c_str()), Bytes{1});
  for (std::string const &name : dirs)
    {
      fs::create_directories(s.dir.path() / name / "root");
      write((s.dir.path() / name / "root" / "f").string(), Bytes{1});
    }
  auto left = [&] {
    auto names = s.names();
    std::sort(names.begin(), names.end());
    return names;
  };
  auto without = [&](std::vector<std::string> names, std::string const &gone_name) {
    names.erase(std::find(names.begin(), names.end(), gone_name));
    return names;
  };
  std::vector<std::string> all = left();

  {
    Output_file out(s.path("out.efi"));
  }
  std::vector<std::string> after_output = without(all, ".zqimage-" + dead + "-AbC123");
  EXPECT_EQ(left(), after_output);

  const char *tmpdir = std::getenv("TMPDIR");
  std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", s.dir.path().c_str(), 1);
  {
    Temp_dir next("zqimage-test"); // gone again at the end of the block
  }
  if (tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(left(), without(after_output, "zqimage-sdcard-" + dead + "-XyZ789"));
}

// An output that is a symbolic link is written through to the file at the
// end of its links, which stay links; one that leads nowhere is refused.
TEST(HostIo, AnOutputThatIsASymbolicLinkIsWrittenThrough)
{
  Scratch s;
  write(s.path("file.efi"), Bytes{'o', 'l', 'd'});
  fs::create_symlink("file.efi", s.path("link.efi"));
  fs::create_symlink(s.path("link.efi"), s.path("link2.efi"));
  Bytes contents{'n', 'e', 'w'};
  write_file_atomically(s.path("link2.efi"), contents);
  EXPECT_TRUE(fs::is_symlink(s.path("link.efi")));
  EXPECT_TRUE(fs::is_symlink(s.path("link2.efi")));
  std::ifstream in(s.path("file.efi"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");

  fs::create_symlink("gone.efi", s.path("dangling.efi"));
  EXPECT_EQ(error_of([&] { write_file_atomically(s.path("dangling.efi"), contents); }),
            "cannot write '" + s.path("dangling.efi")
              + "': a symbolic link to 'gone.efi', which does not exist (a link is written"
                " through, never replaced)");
  EXPECT_FALSE(fs::exists(s.path("gone.efi")));
}
