// The kernel options record: finding and validating a node's record, the
// kernel's command line stored into it, the options template, and the feature
// placeholders of the kernel info page.
#include <gtest/gtest.h>

#include <cstring>
#include "test/support/console_capture.h"
#include "formats/le.h"
#include "options/options.h"
#include "memory/phys.h"
#include "memory/region.h"
#include "sim/sim_memory.h"
#include "test/support/test_kernel.h"

namespace {

using Record = zq_kernel_options_t;
using Kip = zq_kernel_info_t;

constexpr std::uint32_t image_flag = 0x40000000; // a bit the kernel's image has set
constexpr std::uint32_t fill32 = 0x5a5a5a5a;

// A record as the kernel's image holds it, with one flag of its own set.
struct Options_bytes
{
  Options_bytes()
  {
    Options_spec spec;
    spec.flags = image_flag;
    bytes = make_options(spec);
  }

  Record *record() { return reinterpret_cast<Record *>(bytes.data()); }
  std::uint32_t u32(std::size_t offset) { return Le::load<std::uint32_t>(&bytes[offset]); }
  std::uint32_t flags() { return u32(offsetof(Record, flags)) & ~image_flag; }
  std::string kdx_cmd()
  {
    return reinterpret_cast<const char *>(&bytes[offsetof(Record, kdx_cmd)]);
  }

  std::vector<std::uint8_t> bytes;
};

class Parse_test : public ::testing::Test
{
protected:
  // What parsing printed since the last call.
  std::string printed()
  {
    std::string text = console.out();
    console.uart.clear();
    return text;
  }

  Console_capture console;
};

TEST_F(Parse_test, FlagAndValueOptions)
{
  struct Case
  {
    const char *cmdline;
    std::uint32_t flags;
    std::uint32_t kmemsize, tbuf_entries, out_buf; // fill32: not written
  };
  Case const cases[] = {
    {"ombrel -nokdx -kmemsize=64", 0x20 | 0x20000, 64, fill32, fill32},
    {"ombrel -kmemsize 0x40", 0x20000, 64, fill32, fill32},
    {"ombrel -kmemsize64", 0, fill32, fill32, fill32},
    // Only the first occurrence counts, also when it has no separator.
    {"ombrel -kmemsize=1 -kmemsize=2", 0x20000, 1, fill32, fill32},
    {"ombrel -kmemsizeX -kmemsize=2", 0, fill32, fill32, fill32},
    {"ombrel -tbuf_entries=-1 -out_buf=010", 0x40000 | 0x80000, fill32, 0xffffffff, 8},
    {"ombrel -out_buf=0x123456789", 0x80000, fill32, fill32, 0x23456789},
    // A signed conversion: it saturates at the 64-bit limits before the low
    // 32 bits are taken, and wants its digits right after the sign.
    {"ombrel -kmemsize=0x8000000000000000 -tbuf_entries=-0x8000000000000001 -out_buf=-+5",
     0x20000 | 0x40000 | 0x80000, 0xffffffff, 0, 0},
    {"ombrel -kmemsize  -7 -out_buf=- 5", 0x20000 | 0x80000, 0xfffffff9, fill32, 0},
    // Plain substrings: " -esc" matches inside -escape, not inside -serial_esc.
    {"ombrel -escape", 0x10, fill32, fill32, fill32},
    {"ombrel -serial_esc", 0x2, fill32, fill32, fill32},
    // The names carry a leading blank: nothing matches at the very start.
    {"-nokdx -wait", 0x1, fill32, fill32, fill32},
    {"ombrel -wait -serial_esc -noserial -noscreen -esc -nokdx -nohlt -apic -loadcnt "
     "-watchdog -irq0 -nosfn -kdx_never_stop",
     0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x100 | 0x200 | 0x400 | 0x2000 | 0x8000 | 0x10000,
     fill32, fill32, fill32},
  };
  for (Case const &c : cases)
    {
      Options_bytes fresh;
      parse_kernel_options(c.cmdline, fresh.record());
      EXPECT_EQ(fresh.flags(), c.flags) << c.cmdline;
      EXPECT_TRUE(fresh.u32(offsetof(Record, flags)) & image_flag) << c.cmdline;
      EXPECT_EQ(fresh.u32(offsetof(Record, kmemsize)), c.kmemsize) << c.cmdline;
      EXPECT_EQ(fresh.u32(offsetof(Record, tbuf_entries)), c.tbuf_entries) << c.cmdline;
      EXPECT_EQ(fresh.u32(offsetof(Record, out_buf)), c.out_buf) << c.cmdline;
      EXPECT_EQ(printed(), "") << c.cmdline;
    }
}

TEST_F(Parse_test, KdxCommandStopsAtABlankAndAt127Characters)
{
  Options_bytes short_value;
  parse_kernel_options("ombrel -kdx_cmd=abc def", short_value.record());
  EXPECT_EQ(short_value.flags(), 0x800000u);
  EXPECT_EQ(short_value.kdx_cmd(), "abc");

  Options_bytes other;
  std::string const long_value(200, 'k');
  parse_kernel_options(("ombrel -kdx_cmd " + long_value).c_str(), other.record());
  EXPECT_EQ(other.kdx_cmd(), long_value.substr(0, 127));
  EXPECT_EQ(other.bytes[0xb3], 0);
  EXPECT_EQ(other.u32(offsetof(Record, tbuf_entries)), fill32);

  // Only the first occurrence counts.
  Options_bytes none;
  parse_kernel_options("ombrel -kdx_cmdx -kdx_cmd=abc", none.record());
  EXPECT_EQ(none.flags(), 0u);
  EXPECT_EQ(none.bytes[offsetof(Record, kdx_cmd)], 0x5a);
}

TEST_F(Parse_test, SerialOptionsInTheKernelLineWarnOnce)
{
  std::string const warning = "WARNING: Command line options -comport, -comspeed and -comirq\n"
                              "         have been moved to bootstrap and are shared between\n"
                              "         Ombrel and bootstrap now. Please remove them from\n"
                              "         your Ombrel command line, they do not have an effect\n"
                              "         there.\n";
  for (const char *cmdline :
       {"ombrel x-comportz", "ombrel -comport 1 -comspeed 2 -comirq 3", "ombrel -comirq"})
    {
      Options_bytes fresh;
      parse_kernel_options(cmdline, fresh.record());
      EXPECT_EQ(printed(), warning) << cmdline;
      EXPECT_EQ(fresh.flags(), 0u) << cmdline;
    }
}

TEST_F(Parse_test, TemplateGoesToTheSerialFieldsAndBootFlagsAreOredIn)
{
  Options_template const saved = options_template;
  for (unsigned i = 0; i < sizeof(zq_serial_port_t); ++i)
    reinterpret_cast<unsigned char *>(&options_template.serial)[i]
      = static_cast<unsigned char>(i + 1);
  options_template.boot_flags = 0x4 | 0x300000;
  Options_bytes o;
  std::vector<std::uint8_t> before = o.bytes;

  apply_options_template(o.record());
  options_template = saved;

  for (unsigned i = 0; i < sizeof(zq_serial_port_t); ++i)
    EXPECT_EQ(o.bytes[offsetof(Record, serial) + i], i + 1);
  EXPECT_EQ(o.u32(offsetof(Record, flags)), image_flag | 0x4 | 0x300000);
  std::memcpy(&before[offsetof(Record, serial)], &o.bytes[offsetof(Record, serial)],
              sizeof(zq_serial_port_t));
  std::memcpy(&before[offsetof(Record, flags)], &o.bytes[offsetof(Record, flags)], 4);
  EXPECT_EQ(o.bytes, before);
}

// ---- find_kernel_options ----------------------------------------------------

class Find_options_test : public ::testing::Test
{
protected:
  // The file, and its segment loaded and reserved as the kernel's memory
  // (the only region).
  Module_ref load(Test_kernel const &k, std::uint64_t offset = 0)
  {
    regions.init(region_store, regions_list_capacity, "regions");
    regions.add(Region::start_size(k.base + offset, k.image.size(), "kernel", Region::Kern));
    memory.write(0x1000000, k.file.data(), k.file.size());
    memory.write(k.base + offset, k.image.data(), k.image.size());
    return Module_ref{0x1000000, 0x1000000 + k.file.size(), "kernel", nullptr, nullptr};
  }

  Record *record_at(std::uint64_t phys) { return Phys::ptr<Record>(phys); }
  Kip *kip_at(std::uint64_t phys) { return Phys::ptr<Kip>(phys); }

  std::string stop_message(Module_ref const &kernel, Kip *kip, unsigned node,
                           std::uint64_t offset = 0)
  {
    EXPECT_THROW(find_kernel_options(kernel, offset, kip, node), Halted);
    return console.out();
  }

  Sim_memory memory{64ull << 20};
  Console_capture console;
  Region region_store[regions_list_capacity];
};

TEST_F(Find_options_test, SegmentRecordOfTheNode)
{
  Test_kernel_spec spec;
  spec.options = {Options_spec{}, Options_spec{}};
  spec.options[1].node = 1;
  Test_kernel k = build_test_kernel(spec);
  Module_ref kernel = load(k, 0x200000);

  EXPECT_EQ(find_kernel_options(kernel, 0x200000, nullptr, 1),
            record_at(k.options_at[1] + 0x200000));
  EXPECT_EQ(console.out(), "  found node 1 kernel options (via ELF) at 0x4020c0\n");
  EXPECT_NE(
    stop_message(kernel, nullptr, 2, 0x200000).find("Cannot find node in kernel options page\n"),
    std::string::npos);
}

// The records lie where the kernel's program header says, on any byte: each
// field is read and written at its offset from the record's own start.
TEST_F(Find_options_test, RecordsOnAnyByteAreFoundAndFilledWhereTheyLie)
{
  Test_kernel_spec spec;
  spec.options = {Options_spec{}, Options_spec{}};
  spec.options[1].node = 1;
  Test_kernel k = build_test_kernel(spec);
  std::uint64_t const shift = 2;
  patch<std::uint64_t>(k.file, built_phdr(2) + Elf_layout::p_paddr, k.options_at[0] + shift);
  std::vector<std::uint8_t> records(k.image.begin() + (k.options_at[0] - k.base),
                                    k.image.begin() + (k.options_at[1] - k.base) + sizeof(Record));
  Module_ref kernel = load(k);
  memory.write(k.options_at[0] + shift, records.data(), records.size());

  Record *const record = find_kernel_options(kernel, 0, nullptr, 1);
  ASSERT_EQ(record, record_at(k.options_at[1] + shift));
  parse_kernel_options("ombrel -nokdx -kmemsize=64 -kdx_cmd=go", record);
  unsigned char const *const bytes = reinterpret_cast<unsigned char const *>(record);
  EXPECT_EQ(Le::load<std::uint32_t>(bytes + offsetof(Record, flags)),
            ZQ_KOPT_NOKDX | ZQ_KOPT_KMEMSIZE | ZQ_KOPT_KDX_CMD);
  EXPECT_EQ(Le::load<std::uint32_t>(bytes + offsetof(Record, kmemsize)), 64u);
  EXPECT_STREQ(reinterpret_cast<char const *>(bytes + offsetof(Record, kdx_cmd)), "go");
}

TEST_F(Find_options_test, WithoutSegmentTheRecordFollowsTheInfoPage)
{
  Test_kernel_spec spec;
  spec.options_header = false;
  Test_kernel k = build_test_kernel(spec);
  Module_ref kernel = load(k);
  ASSERT_EQ(k.options_at[0], k.kip_at[0] + 4096);

  EXPECT_EQ(find_kernel_options(kernel, 0, kip_at(k.kip_at[0]), 0), record_at(k.options_at[0]));
  EXPECT_EQ(console.out(), "  assuming kernel options directly following the KIP.\n");
  // A page off a boundary: the first boundary at or after its fixed part.
  EXPECT_EQ(find_kernel_options(kernel, 0, kip_at(k.kip_at[0] + 0x10), 0),
            record_at(k.options_at[0]));
}

TEST_F(Find_options_test, UnfitRecordsStop)
{
  struct Case
  {
    std::uint32_t magic, version;
    const char *message;
  };
  for (Case c : {Case{0x5a714b42, 4, "Could not find kernel options page\n"},
                 Case{ZQ_KOPT_MAGIC, 3,
                      "Cannot boot kernel with incompatible options version: 3, need 4\n"}})
    {
      Test_kernel_spec spec;
      spec.options_header = false;
      spec.options[0].magic = c.magic;
      spec.options[0].version = c.version;
      Test_kernel k = build_test_kernel(spec);
      Module_ref kernel = load(k);
      EXPECT_NE(stop_message(kernel, kip_at(k.kip_at[0]), 0).find(c.message), std::string::npos)
        << c.message;
      console.uart.clear();
    }
}

// Where the kernel's headers put a record outside its own memory, nothing
// there is read: a line says where they pointed, and the boot stops with the
// text of the search that found no record.
TEST_F(Find_options_test, ARecordOutsideTheKernelIsNoRecord)
{
  Test_kernel k = build_test_kernel(Test_kernel_spec{});
  std::uint64_t const end = k.base + k.image.size();
  // Past the end, across the end, and across the top of the address space.
  for (std::uint64_t phys : {end, end - 0x40, std::uint64_t{0xffffffffffffff80}})
    {
      Test_kernel bad = k;
      patch<std::uint64_t>(bad.file, built_phdr(2) + Elf_layout::p_paddr, phys);
      Module_ref kernel = load(bad);
      char expected[160];
      std::snprintf(expected, sizeof expected,
                    "  Kernel options record at %llx lies outside the kernel's memory\n"
                    "Cannot find node in kernel options page\n",
                    static_cast<unsigned long long>(phys));
      EXPECT_EQ(stop_message(kernel, nullptr, 0).find(expected), 0u) << expected;
      console.uart.clear();
    }

  // Without the header: a kernel that ends with its info page.
  Test_kernel_spec spec;
  spec.options_header = false;
  Test_kernel short_kernel = build_test_kernel(spec);
  Module_ref kernel = load(short_kernel);
  regions.cut_out(Region::start_size(short_kernel.options_at[0], 4096));
  EXPECT_EQ(stop_message(kernel, kip_at(short_kernel.kip_at[0]), 0)
              .find("  assuming kernel options directly following the KIP.\n"
                    "  Kernel options record at 202000 lies outside the kernel's memory\n"
                    "Could not find kernel options page\n"),
            0u);
}

// ---- feature placeholders -----------------------------------------------------

class Placeholder_test : public ::testing::Test
{
protected:
  void fill(const char *cmdline, std::vector<std::string> strings,
            std::size_t kernel_part = ZQ_KIP_PAGE_SIZE)
  {
    Kip_spec spec;
    spec.strings = strings;
    bytes = make_kip(spec);
    fill_feature_placeholders(cmdline, reinterpret_cast<Kip *>(bytes.data()), kernel_part);
  }

  // The version strings as they stand, the empty end string dropped.
  std::vector<std::string> strings()
  {
    std::vector<std::string> v;
    for (const char *s = reinterpret_cast<const char *>(&bytes[0x300]); *s; s += std::strlen(s) + 1)
      v.push_back(s);
    return v;
  }

  Console_capture console;
  std::vector<std::uint8_t> bytes;
};

TEST_F(Placeholder_test, ValueOverwritesThePlaceholderWithoutChangingItsLength)
{
  fill("ombrel -utest_opts=abc -nokdx",
       {"utest_opts=vvvv", "arm:hyp", "utest_opts=XXXXXXXX", "utest_opts=YY"});
  // The first string is the version text, never a placeholder.
  EXPECT_EQ(strings(), (std::vector<std::string>{"utest_opts=vvvv", "arm:hyp",
                                                 "utest_opts=abcXXXXX", "utest_opts=ab"}));
  EXPECT_EQ(console.out(),
            "Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit.\n");
}

TEST_F(Placeholder_test, LongValueIsCutToFit)
{
  fill("ombrel -utest_opts=0123456789", {"test kernel", "utest_opts=XXXXXXXX"});
  EXPECT_EQ(strings(), (std::vector<std::string>{"test kernel", "utest_opts=01234567"}));
  EXPECT_NE(console.out().find("Truncated to fit."), std::string::npos);
}

// The first string is the kernel's version text whatever it holds: an empty
// one is passed over like any other, and the placeholders after it are filled.
TEST_F(Placeholder_test, AnEmptyVersionTextIsPassedOver)
{
  fill("ombrel -utest_opts=abcd", {"", "utest_opts=ZZZZ", "utest_opts=YYYYYY"});
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[0x301])), "utest_opts=abcd");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[0x311])), "utest_opts=abcdYY");
  EXPECT_EQ(console.out(), "");
}

// After the version text the list ends at its first empty string, and a
// string must end inside the page: what lies past either is not the list's,
// and stays as it was.
TEST_F(Placeholder_test, NothingPastTheListIsTouched)
{
  fill("ombrel -utest_opts=abcd", {"v", "", "utest_opts=ZZZZ"});
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[0x303])), "utest_opts=ZZZZ");

  Kip_spec spec;
  spec.strings = {"v"};
  bytes = make_kip(spec);
  // A placeholder from 0x302 to the page's last byte; its NUL lies past the page.
  std::string const unended = "utest_opts=" + std::string(ZQ_KIP_PAGE_SIZE - 0x302 - 11, 'Z');
  std::memcpy(&bytes[0x302], unended.data(), unended.size());
  bytes.push_back(0);
  std::vector<std::uint8_t> const before = bytes;
  fill_feature_placeholders("ombrel -utest_opts=abcd", reinterpret_cast<Kip *>(bytes.data()),
                            ZQ_KIP_PAGE_SIZE);
  EXPECT_EQ(bytes, before);
  EXPECT_EQ(console.out(), "");
}

// A placeholder is filled only where it ends in the kernel's part of the
// page: the bytes past a kernel whose memory ends inside its page are not
// the kernel's to write. "test kernel" fills 0x300-0x30b, the placeholder
// 0x30c-0x31f.
TEST_F(Placeholder_test, OnlyPlaceholdersInTheKernelsPartOfThePageAreFilled)
{
  fill("ombrel -utest_opts=abcd", {"test kernel", "utest_opts=XXXXXXXX"}, 0x31f);
  EXPECT_EQ(strings()[1], "utest_opts=XXXXXXXX");
  fill("ombrel -utest_opts=abcd", {"test kernel", "utest_opts=XXXXXXXX"}, 0x320);
  EXPECT_EQ(strings()[1], "utest_opts=abcdXXXX");
}

TEST_F(Placeholder_test, ValueEndsAtWhiteSpaceAndTheOptionMustStartAWord)
{
  fill("ombrel -utest_opts=ab\tcd", {"test kernel", "utest_opts=XXXXXXXX"});
  EXPECT_EQ(strings()[1], "utest_opts=abXXXXXX");

  for (const char *cmdline : {"ombrel x-utest_opts=ab", "ombrel -nokdx"})
    {
      fill(cmdline, {"test kernel", "utest_opts=XXXXXXXX"});
      EXPECT_EQ(strings()[1], "utest_opts=XXXXXXXX") << cmdline;
    }
  EXPECT_EQ(console.out(), "");
}

}
