// Finding options in a command line and reading their numbers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>
#include "options/options.h"

namespace {

TEST(Find_option, FindsOnlyWordStarts)
{
  struct Case
  {
    const char *text;
    const char *name;
    int at; // -1: not found
  };
  const Case cases[] = {
    {"-wait", "-wait", 0},
    {"x-wait", "-wait", -1},
    {"x-wait -wait", "-wait", 7},
    {"-noserialx", "-noserial", 0}, // only the word's beginning counts
    {"x-noserial", "-noserial", -1},
    {"a\t-wait", "-wait", 2},
    {"a\n-wait", "-wait", 2},
    {"a\v-wait", "-wait", 2},
    {"a\f-wait", "-wait", 2},
    {"a\r-wait", "-wait", 2},
    {"a=-wait", "-wait", -1},
    {"--wait -wait", "-wait", 7}, // the retry starts one past the failed match
    {"", "-wait", -1},
    {"-mem=1M@0 -mem=2M@4M", "-mem=", 0},
  };
  for (Case const &c : cases)
    {
      const char *found = find_option(c.text, c.name);
      EXPECT_EQ(found ? found - c.text : -1, c.at) << '"' << c.text << "\" " << c.name;
    }
}

TEST(Read_c_number, ReadsLikeTheStandardConversionWithBaseZero)
{
  struct Case
  {
    const char *text;
    std::uint64_t value;
    int end; // characters consumed
  };
  const Case cases[] = {
    {"42", 42, 2},
    {"0x1f,", 0x1f, 4},
    {"0X1F", 0x1f, 4},
    {"017", 15, 3},
    {"08", 0, 1}, // 8 is no octal digit
    {"0x", 0, 1}, // "0", the x left over
    {"0xg", 0, 1},
    {" \t\n42", 42, 5},
    {"+7", 7, 2},
    {"-1", ~0ull, 2}, // negated in unsigned arithmetic
    {"-0x10", 0 - 0x10ull, 5},
    {"18446744073709551615", ~0ull, 20},
    {"18446744073709551616", ~0ull, 20}, // overflow gives all ones
    {"0x10000000000000000", ~0ull, 19},
    {"-99999999999999999999", ~0ull, 21},
    {"abc", 0, 0}, // no digits: nothing consumed
    {"  x", 0, 0},
    {"", 0, 0},
  };
  for (Case const &c : cases)
    {
      const char *end = nullptr;
      EXPECT_EQ(read_c_number(c.text, &end), c.value) << '"' << c.text << '"';
      EXPECT_EQ(end - c.text, c.end) << '"' << c.text << '"';
    }
  EXPECT_EQ(read_c_number("0x20", nullptr), 0x20u) << "the end is optional";
}

TEST(Parse_size, ReadsNumberAndSuffix)
{
  struct Case
  {
    const char *text;
    bool ok;
    std::uint64_t value;
    int end;
  };
  const Case cases[] = {
    {"512M", true, 512ull << 20, 4},
    {"4k", true, 4096, 2},
    {"4K@0x1000", true, 4096, 2},
    {"0x10G", true, 16ull << 30, 5},
    {"1G", true, 1ull << 30, 2},
    {"512m", true, 512, 3}, // lower-case m and g are no suffixes
    {"2g", true, 2, 1},
    {"0x1000@0", true, 0x1000, 6},
    {"@0", true, 0, 0}, // no digits: 0, for the caller to reject
    {"-1", false, ~0ull, 0},
    {"99999999999999999999M", false, ~0ull, 0},
  };
  for (Case const &c : cases)
    {
      std::uint64_t value = 12345;
      const char *end = nullptr;
      EXPECT_EQ(parse_size(c.text, &value, &end), c.ok) << c.text;
      EXPECT_EQ(value, c.value) << c.text;
      if (c.ok)
        {
          EXPECT_EQ(end - c.text, c.end) << c.text;
        }
    }
}

// The "-mem=" banks as the memory steps and check take them: well-formed
// ones in their order, malformed ones passed over, each search behind the
// previous "-mem=".
TEST(Next_ram_bank, TakesTheWellFormedBanksInOrder)
{
  using Banks = std::vector<std::pair<std::uint64_t, std::uint64_t>>; // start, size
  struct Case
  {
    const char *cmdline;
    Banks banks;
  };
  const Case cases[] = {
    {"", {}},
    {"-mem=1M@0", {{0, 1u << 20}}},
    {"-mem=2M@4M -mem=0x1000@0x10000000", {{4u << 20, 2u << 20}, {0x10000000, 0x1000}}},
    {"-mem=0@4M -mem=1M -mem=1M@ -mem=1K@1G", {{0, 1u << 20}, {1u << 30, 1024}}},
    {"x-mem=1M@0 -mem=-1@0 -mem=1M@-1", {}},
    {"-mem=-mem=1M@0", {{0, 1u << 20}}},
    {"-mem=1M@4Mz", {{4u << 20, 1u << 20}}}, // what follows START is not read
  };
  for (Case const &c : cases)
    {
      Banks banks;
      Ram_bank bank;
      for (const char *from = c.cmdline; next_ram_bank(&from, &bank);)
        banks.push_back({bank.start, bank.size});
      EXPECT_EQ(banks, c.banks) << c.cmdline;
    }
}

TEST(Read_boot_options, OneRecordOfTheWholeLine)
{
  Boot_options const o
    = read_boot_options("-wait -passfdt -maxmem=64x -mem=1M@0 -modaddr=0x2000 -presetmem=0x1ff");
  EXPECT_TRUE(o.wait && o.passfdt && o.ram_given && o.mod_addr_given && o.preset);
  EXPECT_FALSE(o.noserial || o.reservefw);
  EXPECT_EQ(o.ram_size_limit, 64ull << 20);
  EXPECT_EQ(o.mod_addr, 0x2000u);
  EXPECT_FALSE(o.mod_addr_status);
  EXPECT_EQ(o.preset_byte, 0xff);

  Boot_options const none = read_boot_options(nullptr);
  EXPECT_STREQ(none.cmdline, "");
  EXPECT_EQ(none.ram_size_limit, ~0ull);
  EXPECT_FALSE(none.ram_given || none.mod_addr_given || none.preset);

  Boot_status const bogus = read_boot_options("-modaddr -1").mod_addr_status;
  char words[64];
  EXPECT_STREQ(describe(bogus, words, sizeof words),
               "Bogus '-modaddr 0xffffffffffffffff' parameter");
}

}
