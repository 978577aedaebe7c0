// Reading packed images back as the boot sees them: every offset and size
// inside the module area, sections laid out as the loader lays them,
// contents read in place; and the output file's promises.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include "hostlib/bare_image.h"
#include "formats/le.h"
#include "formats/module_image.h"
#include "hostlib/image_reader.h"
#include "test/support/module_rig.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t code = 0x1000; // the stand-in bootstrapper's text section

// "ATTR", one entry nodes=7, the closing byte: a block as the builder writes it.
const Bytes attr_block_nodes_7 = {'A', 'T', 'T', 'R', 0x80, 5, 1, 'n', 'o', 'd', 'e', 's', '7', 0};

// A packed stand-in image of a kernel, whose contents happen to look like
// an attribute block, and a root task with a "nodes" attribute. In the
// stand-in file offsets equal addresses relative to the image base.
struct Packed
{
  Bytes file;
  std::uint64_t header;

  Packed(Pack_input const &in) : file(pack_image(make_bare_image(), in))
  {
    header = read_packed_image(file).header_offset;
  }
  Packed() : Packed(two_modules()) {}

  static Pack_input two_modules()
  {
    Pack_input in;
    in.modules = {module_spec(Mod_info::Kernel, "kernel", attr_block_nodes_7),
                  module_spec(Mod_info::Root_task, "task", Bytes(5000, 0x5a))};
    in.modules[1].nodes = "0-3";
    return in;
  }

  std::uint64_t entry(unsigned i) const
  {
    return header + sizeof(Mod_header) + sizeof(Mod_info) * i;
  }

  template <typename T> T get(std::uint64_t at) const { return Le::load<T>(file.data() + at); }

  template <typename T> void set(std::uint64_t at, T v) { Le::store(file.data() + at, v); }

  // An entry's offset field made to point at the address `target`.
  void point(unsigned i, std::size_t field, std::uint64_t target)
  {
    set<std::int64_t>(entry(i) + field, std::int64_t(target - entry(i)));
  }

  std::uint64_t contents(unsigned i) const
  {
    return entry(i) + get<std::int64_t>(entry(i) + offsetof(Mod_info, start_offset));
  }
};

// The reader's error, or the first verification fault; empty when both pass.
std::string first_fault(Bytes const &file)
{
  try
    {
      std::vector<std::string> faults = verify_digests(read_packed_image(file));
      return faults.empty() ? "" : faults[0];
    }
  catch (Host_error const &e)
    {
      return e.message;
    }
}

std::string pack_error(Bytes const &bare, Pack_input const &in)
{
  try
    {
      pack_image(bare, in);
      return "";
    }
  catch (Host_error const &e)
    {
      return e.message;
    }
}

std::string temp_path(const char *name)
{
  return ::testing::TempDir() + "zqimage-" + std::to_string(::getpid()) + "-" + name;
}

// Files named PATH.SOMETHING, as the output's temporary files are.
unsigned files_beside(std::string const &path)
{
  std::size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash), prefix = path.substr(slash + 1) + ".";
  unsigned n = 0;
  if (DIR *d = ::opendir(dir.c_str()))
    {
      while (dirent *e = ::readdir(d))
        n += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
      ::closedir(d);
    }
  return n;
}

bool exists(std::string const &path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}

TEST(ZqimageReader, RefusesOffsetsAndSizesOutsideTheModuleArea)
{
  struct Case
  {
    const char *what;
    void (*spoil)(Packed &);
    const char *message;
  };
  Case cases[] = {
    {"contents past the end",
     [](Packed &p) { p.point(1, offsetof(Mod_info, start_offset), p.contents(1) + 0x1000); },
     "contents of module 1 outside the module area"},
    {"size past the end",
     [](Packed &p) { p.set<std::uint32_t>(p.entry(1) + offsetof(Mod_info, size), 0xffffffff); },
     "contents of module 1 outside the module area"},
    {"contents in the bootstrapper",
     [](Packed &p) { p.point(0, offsetof(Mod_info, start_offset), code); },
     "contents of module 0 outside the module area"},
    {"name in the bootstrapper",
     [](Packed &p) { p.point(1, offsetof(Mod_info, name_offset), code); },
     "name of module 1 outside the module area"},
    {"digest without its NUL",
     [](Packed &p) { p.point(1, offsetof(Mod_info, md5sum_offset), p.contents(1)); },
     "digest of module 1 outside the module area"},
    {"header command line",
     [](Packed &p) {
       p.set<std::uint64_t>(p.header + offsetof(Mod_header, cmdline_offset), 1ull << 40);
     },
     "Module information broken: command line outside the module area"},
    {"module count",
     [](Packed &p) {
       p.set<std::uint32_t>(p.header + offsetof(Mod_header, module_count), 0xffffffff);
     },
     "module entry table outside the module area"},
    {"attributes cut short",
     [](Packed &p) {
       // The task's block, "ATTR" and one entry, moved to the area's last bytes.
       std::uint64_t area_end = p.contents(1) + 5000;
       std::memcpy(p.file.data() + area_end - 8, "ATTR\x80\x01\x01n", 8);
       p.point(1, offsetof(Mod_info, attr_offset), area_end - 8);
     },
     "attributes of module 1 outside the module area"},
    // The boot rewrites the record before it reads the module area: an area
    // that reaches it ends there, for the tools as for the boot.
    {"area over the image info record",
     [](Packed &p) {
       std::uint64_t record = find_info_record(read_pe(p.file));
       p.set<std::uint64_t>(record + Image_info_record::attribute_block, record - 16);
     },
     "module information header outside the module area"},
    {"header off its 8-byte boundary",
     [](Packed &p) {
       std::uint64_t record = find_info_record(read_pe(p.file));
       p.set<std::uint64_t>(record + Image_info_record::header_offset, p.header + 4);
     },
     "module information header not 8-byte aligned"},
    {"header offset 0",
     [](Packed &p) {
       std::uint64_t record = find_info_record(read_pe(p.file));
       p.set<std::uint64_t>(record + Image_info_record::header_offset, 0);
     },
     "the image has not been packed"},
  };
  ASSERT_EQ(first_fault(Packed().file), "");
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Packed p;
      c.spoil(p);
      EXPECT_NE(first_fault(p.file).find(c.message), std::string::npos) << first_fault(p.file);
    }

  // An end of the bootstrapper at the image's start stops only a boot at
  // address 0: the image is read (zqimage check warns about it).
  Packed at_start;
  std::uint64_t record = find_info_record(read_pe(at_start.file));
  at_start.set<std::uint64_t>(record + Image_info_record::end_of_bootstrapper, 0);
  EXPECT_EQ(first_fault(at_start.file), "");
}

// An entry that points at the bytes of its own magic, or anywhere outside the
// module area, has no attributes; one that points at another entry's block
// shares it; a block anywhere in the area is read, as the boot reads it.
TEST(ZqimageReader, AttributesAreReadWhereTheBootReadsThem)
{
  Packed p;
  std::uint64_t task_attrs
    = p.entry(1) + p.get<std::int64_t>(p.entry(1) + offsetof(Mod_info, attr_offset));
  p.point(0, offsetof(Mod_info, attr_offset), task_attrs);
  Packed_image image = read_packed_image(p.file);
  EXPECT_EQ(image.modules[0].attributes, (Attributes{{"nodes", "0-3"}}));
  EXPECT_EQ(image.modules[1].attributes, (Attributes{{"nodes", "0-3"}}));

  p.point(0, offsetof(Mod_info, attr_offset), p.entry(0));
  EXPECT_TRUE(read_packed_image(p.file).modules[0].attributes.empty());
  for (std::uint64_t outside : {code, std::uint64_t(-(1ll << 40))})
    {
      p.point(0, offsetof(Mod_info, attr_offset), outside);
      EXPECT_TRUE(read_packed_image(p.file).modules[0].attributes.empty()) << outside;
    }

  // The kernel's contents read as an attribute block: read as one (the boot
  // refuses the image when it reserves the module information, which would
  // lie in a module's contents).
  p.point(1, offsetof(Mod_info, attr_offset), p.contents(0));
  EXPECT_EQ(read_packed_image(p.file).modules[1].attributes, (Attributes{{"nodes", "7"}}));
}

// What the firmware does not load, the boot does not see: sections that
// overlap are refused, and bytes past a section's VirtualSize are not read.
TEST(ZqimageReader, SeesTheSectionsAsTheLoaderLaysThemOut)
{
  Bytes bare = make_bare_image();
  Pe_image pe = read_pe(bare);
  ASSERT_EQ(pe.sections.size(), 2u);
  std::size_t text_size = pe.sections[0].header_at + 8;
  std::size_t data_size = pe.sections[1].header_at + 8;

  Bytes overlapping = bare;
  Le::store<std::uint32_t>(overlapping.data() + text_size, pe.sections[1].virtual_address);
  EXPECT_NE(pack_error(overlapping, Packed::two_modules())
              .find("sections .text and .data overlap in memory"),
            std::string::npos);
  Le::store<std::uint32_t>(overlapping.data() + text_size,
                           pe.sections[1].virtual_address - 0x1000 + 1);
  EXPECT_NE(pack_error(overlapping, Packed::two_modules()).find("overlap"), std::string::npos);
  Le::store<std::uint32_t>(overlapping.data() + text_size, pe.sections[1].virtual_address - 0x1000);
  EXPECT_EQ(pack_error(overlapping, Packed::two_modules()), "");

  Packed p;
  Packed spoiled = p;
  Le::store<std::uint32_t>(spoiled.file.data() + text_size, 0x10000000);
  EXPECT_NE(first_fault(spoiled.file).find("overlap in memory"), std::string::npos);

  // The last module's last byte lies in the file, but not in what is loaded.
  Pe_section data = read_pe(p.file).sections[1];
  std::uint64_t area_end = p.contents(1) + 5000;
  ASSERT_EQ(data.virtual_address + data.virtual_size, area_end);
  Le::store<std::uint32_t>(p.file.data() + data_size, data.virtual_size - 1);
  EXPECT_NE(first_fault(p.file).find("contents of module 1 outside the module area"),
            std::string::npos)
    << first_fault(p.file);
}

// What the loader makes of the sections and what the boot takes as its own
// region: an image the boot cannot start as packed is refused, whose digests
// all still match. A section moved off the file alignment would be loaded
// from other bytes; the bootstrapper ends at or before the module area.
TEST(ZqimageReader, RefusesWhatTheLoaderOrTheBootsOwnRegionWouldSpoil)
{
  Packed const p;
  Pe_image const pe = read_pe(p.file);
  std::size_t const record = find_info_record(pe);
  std::uint64_t const end_field = record + Image_info_record::end_of_bootstrapper;
  std::uint64_t const area = p.get<std::uint64_t>(record + Image_info_record::attribute_block);
  struct Case
  {
    const char *what;
    std::size_t at;
    std::uint64_t value;
    unsigned width;
    const char *fault; // empty: accepted
  };
  Case const cases[] = {
    {"text moved by a byte", pe.sections[0].header_at + Pe::sec_raw_offset,
     pe.sections[0].raw_offset + 1, 4,
     "section .text has its raw data off the file alignment (PointerToRawData 0x1001, "
     "FileAlignment 0x200)"},
    {"end at 80 GiB", end_field, 80ull << 30, 8,
     "the end of the bootstrapper, 0x1400000000, lies past the module area's start"},
    {"end one past the area's start", end_field, area + 1, 8, "lies past the module area's start"},
    {"end at the area's start", end_field, area, 8, ""},
  };
  for (Case const &c : cases)
    {
      Packed damaged = p;
      if (c.width == 4)
        damaged.set<std::uint32_t>(c.at, static_cast<std::uint32_t>(c.value));
      else
        damaged.set<std::uint64_t>(c.at, c.value);
      std::string const fault = first_fault(damaged.file);
      if (*c.fault)
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
      else
        EXPECT_EQ(fault, "") << c.what;
    }
}

TEST(ZqimageReader, TellsADamagedSizeFieldFromACompressedModule)
{
  Packed damaged;
  damaged.set<std::uint32_t>(damaged.entry(1) + offsetof(Mod_info, size), 4999);
  EXPECT_EQ(
    first_fault(damaged.file),
    "module 1 'task': size 4999 differs from the uncompressed size 5000: the entry is damaged");

  // Stored compressed, a module's compressed digest is that of its bytes.
  Packed compressed;
  compressed.set<std::uint32_t>(compressed.entry(1) + offsetof(Mod_info, size_uncompressed), 9000);
  std::uint64_t digest
    = compressed.entry(1)
      + compressed.get<std::int64_t>(compressed.entry(1) + offsetof(Mod_info, md5sum_compr_offset));
  Bytes task(5000, 0x5a);
  std::string md5 = md5_hex(task);
  std::memcpy(compressed.file.data() + digest, md5.data(), md5.size());
  EXPECT_EQ(first_fault(compressed.file),
            "module 1 'task': stored compressed, which this builder does not handle");
}

// Entries may share contents: 200 of them over one 16 MiB module are read in
// place and hashed once, well inside a memory limit that one copy per entry
// (3.2 GB) would break.
TEST(ZqimageReader, EntriesSharingOneLargeModuleAreReadInPlace)
{
  Pack_input in;
  in.modules.push_back(module_spec(Mod_info::Kernel, "big", Bytes(16 << 20, 0x11)));
  for (unsigned i = 1; i < 200; ++i)
    in.modules.push_back(module_spec(Mod_info::Ordinary, "m" + std::to_string(i), Bytes(1, 1)));
  Packed p(in);
  std::uint64_t digest0
    = p.entry(0) + p.get<std::int64_t>(p.entry(0) + offsetof(Mod_info, md5sum_offset));
  for (unsigned i = 1; i < 200; ++i)
    {
      p.point(i, offsetof(Mod_info, start_offset), p.contents(0));
      p.set<std::uint32_t>(p.entry(i) + offsetof(Mod_info, size), 16 << 20);
      p.set<std::uint32_t>(p.entry(i) + offsetof(Mod_info, size_uncompressed), 16 << 20);
      p.point(i, offsetof(Mod_info, md5sum_offset), digest0);
    }
  std::string path = temp_path("shared.efi");
  std::ofstream(path, std::ios::binary)
    .write(reinterpret_cast<const char *>(p.file.data()),
           static_cast<std::streamsize>(p.file.size()));

  EXPECT_EXIT(
    {
      // The address space in use now, plus 512 MiB.
      unsigned long pages = 0;
      std::FILE *statm = std::fopen("/proc/self/statm", "r");
      if (!statm || std::fscanf(statm, "%lu", &pages) != 1)
        std::_Exit(2);
      rlimit limit;
      limit.rlim_cur = limit.rlim_max = pages * sysconf(_SC_PAGESIZE) + (512ul << 20);
      setrlimit(RLIMIT_AS, &limit);
      try
        {
          Packed_image image = read_packed_image_file(path);
          std::_Exit(image.modules.size() == 200 && verify_digests(image).empty() ? 0 : 3);
        }
      catch (...)
        {
          std::_Exit(4);
        }
    },
    ::testing::ExitedWithCode(0), "");
  ::unlink(path.c_str());
}

TEST(ZqimageOutput, AnInterruptedOutputLeavesNothingBehind)
{
  for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXCPU, SIGXFSZ, SIGKILL})
    {
      SCOPED_TRACE(sig);
      std::string path = temp_path("interrupted.efi");
      EXPECT_EXIT(
        {
          Output_file out(path);
          out.set_size(1 << 20);
          std::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(files_beside(path), 0u);
    }
}

TEST(ZqimageOutput, KeepsAnExistingOutputsModeAndRefusesWhatIsNotARegularFile)
{
  std::string path = temp_path("kept.efi");
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0640);
  {
    Output_file out(path);
    Bytes text{'n', 'e', 'w'};
    out.set_size(3);
    out.write_at(0, text);
    out.commit();
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string text;
  std::ifstream(path) >> text;
  EXPECT_EQ(text, "new");

  // An output that is not committed leaves the old file as it was.
  {
    Output_file out(path);
    Bytes text{'b', 'a', 'd'};
    out.set_size(3);
    out.write_at(0, text);
  }
  std::ifstream(path) >> text;
  EXPECT_EQ(text, "new");
  ::unlink(path.c_str());

  std::string fifo = temp_path("fifo.efi");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try
    {
      Output_file out(fifo);
      ADD_FAILURE() << "a FIFO was taken as the output";
    }
  catch (Host_error const &e)
    {
      EXPECT_NE(e.message.find("not a regular file"), std::string::npos) << e.message;
    }
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::unlink(fifo.c_str());
}
