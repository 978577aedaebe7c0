// Regions, region lists and the free-memory searches.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>
#include "test/support/console_capture.h"
#include "platform/platform.h"
#include "memory/region.h"
#include "test/support/region_spans.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Names compared by identity: two objects with the same text.
const char name_a[] = "same";
// Two named arrays are needed here. Equal string literals may share one address, and then a
// comparison by identity could not tell them apart.
const char name_b[] = "same";

class Region_test : public testing::Test
{
protected:
  Region_test() { plat = nullptr; } // a panic then ends in Halted

  // Returns just what `f` prints. Draining the console comes before clearing the device, so that
  // text still pending from earlier steps cannot turn up in the result.
  std::string printed(std::function<void()> const &f)
  {
    console.out();
    console.uart.clear();
    f();
    return console.out();
  }

  // What a stopped boot printed before its reset prompt.
  std::string stop_report(std::function<void()> const &f)
  {
    console.out();
    console.uart.clear();
    EXPECT_THROW(f(), Halted);
    std::string out = console.out();
    // The cut falls before the line feed that opens the prompt, so the one that ends the message
    // stays in the report. If there is no prompt, find returns npos and the whole text comes back.
    return out.substr(0, out.find("\n\033[1mKey press reboots"));
  }

  Console_capture console;
};

// The list works on storage it is given, here eight entries. A further init on the same storage
// empties it, which the tables below use to start each case afresh.
class Region_list_test : public Region_test
{
protected:
  void SetUp() override { list.init(storage, 8, "test"); }

  Region storage[8];
  Region_list list;
};

// ------------------------------------------------------------------ Region

TEST_F(Region_test, FailedChecksNameExpressionAndSignature)
{
  // The signature is part of the printed text and is written out as a literal, so a change to the
  // constructor's parameters has to be carried over here.
  const std::string ctor
    = "pkg/bootstrap/server/src/region:24: Region::Region(long long unsigned int, "
      "long long unsigned int, const char*, Region::Type, short int, bool): ";
  struct Case
  {
    const char *what;
    std::function<void()> run;
    std::string report;
  };
  // The regions are built inside lambdas because building them is what stops the boot: it has to
  // happen within stop_report. For the start past the top, 0xfffffffffffffffe + 3 - 1 wraps to 0,
  // so the end falls below the begin and the constructor's check fires instead of the one in
  // start_size.
  const Case cases[] = {
    {"inverted bounds", [] { Region(2, 1); },
     ctor + "Assertion `_begin <= _end' failed.\nAssertion\n"},
    {"empty start_size", [] { Region::start_size(0x1000, 0); },
     "pkg/bootstrap/server/src/region:38: static Region Region::start_size(long long unsigned int, "
     "long long unsigned int, const char*, Region::Type, short int, bool): "
     "Assertion `size > 0' failed.\nAssertion\n"},
    {"start_size past the top", [] { Region::start_size(~0ull - 1, 3); },
     ctor + "Assertion `_begin <= _end' failed.\nAssertion\n"},
    {"begin above end", [] { Region(0x1000, 0x1fff).begin(0x2000); },
     "pkg/bootstrap/server/src/region:47: void Region::begin(long long unsigned int): "
     "Assertion `_begin <= _end' failed.\nAssertion\n"},
    {"end below begin", [] { Region(0x1000, 0x1fff).end(0xfff); },
     "pkg/bootstrap/server/src/region:53: void Region::end(long long unsigned int): "
     "Assertion `_begin <= _end' failed.\nAssertion\n"},
  };
  for (Case const &c : cases)
    EXPECT_EQ(stop_report(c.run), c.report) << c.what;
}

TEST_F(Region_test, BoundsSizeAndRelations)
{
  // The end is inclusive: start 0x1000 and size 0x1000 give the end 0x1fff. The sub type 0x1ff
  // loses its ninth bit and reads back as 0xff.
  Region r = Region::start_size(0x1000, 0x1000, ".x", Region::Kern, 0x1ff, true);
  EXPECT_EQ(r.begin(), 0x1000u);
  EXPECT_EQ(r.end(), 0x1fffu);
  EXPECT_EQ(r.size(), 0x1000u);
  EXPECT_EQ(r.sub_type(), 0xff) << "only the low 8 bits of the sub type are kept";
  EXPECT_EQ(Region(0, 1, nullptr, Region::Gap, -1).sub_type(), 0xff);
  EXPECT_TRUE(r.flag());

  // Sharing the single address 0x1fff is already an overlap, while a region that begins at 0x2000
  // merely touches.
  EXPECT_TRUE(r.overlaps(Region(0x1fff, 0x2fff)));
  EXPECT_FALSE(r.overlaps(Region(0x2000, 0x2fff)));
  EXPECT_TRUE(r.overlaps(Region(0, 0x1000)));
  EXPECT_TRUE(r.contains(Region(0x1000, 0x1fff)));
  EXPECT_FALSE(r.contains(Region(0xfff, 0x1fff)));
  // A default region is the invalid one. Beginning at 0 is not enough for that, as the next line
  // shows.
  EXPECT_TRUE(Region().invalid());
  EXPECT_FALSE(Region(0, 1).invalid());
}

TEST_F(Region_test, RegionLines)
{
  // The name's first word is 80 characters long, 24 of w and 56 of e. The line shows the last 56
  // characters of that word, so the w part is lost and the words after the blank are too.
  const std::string long_word(80, 'w');
  const std::string long_name = long_word.substr(0, 24) + std::string(56, 'e') + " more words";
  struct Case
  {
    Region region;
    std::string line;
  };
  // A leading dot is dropped and keeps the rest of the name whole, blanks included. Without a dot
  // the name ends at the first blank, which hides a module's arguments. Numbers are padded to nine
  // hex digits, and longer ones widen the line instead of being cut.
  const Case cases[] = {
    {Region(0x1000, 0x1fff, ".bootstrap", Region::Boot),
     "    [     1000,      1fff] {     1000} Boot   bootstrap\n"},
    {Region(0, 0xfff), "    [        0,       fff] {     1000} Gap    \n"},
    {Region(0x40000000, 0x7fffffff, "rom/config with args", Region::Root, 7),
     "    [ 40000000,  7fffffff] { 40000000} Root   rom/config\n"},
    {Region(0x100000000, 0x1ffffffff, long_name.c_str(), Region::Ram),
     "    [100000000, 1ffffffff] {100000000} Ram    " + std::string(56, 'e') + "\n"},
    {Region(0, ~0ull - 1, ". dot keeps blanks", Region::Arch),
     "    [        0, fffffffffffffffe] {ffffffffffffffff} Arch    dot keeps blanks\n"},
  };
  for (Case const &c : cases)
    EXPECT_EQ(printed([&] { c.region.print(); }), c.line);
}

TEST_F(Region_test, TypeNamesAreSixCharacters)
{
  // The padding keeps the name column of a region line aligned. The index is cast to the type, so
  // this table also fixes the numeric order of the enumerators.
  const char *expected[]
    = {"Gap   ", "Kern  ", "Anchor", "Boot  ", "Root  ", "Arch  ", "Ram   ", "Info  "};
  for (unsigned t = 0; t < 8; ++t)
    EXPECT_STREQ(region_type_name(static_cast<Region::Type>(t)), expected[t]);
}

TEST_F(Region_test, NameTailFallsBackWithoutName)
{
  EXPECT_EQ(printed([] { print_name_tail(nullptr, "[unnamed]"); }), "[unnamed]");
  EXPECT_EQ(printed([] { print_name_tail("bin/anchor -v", "[unnamed]"); }), "bin/anchor");
  // An empty name is still a name and prints nothing; the fallback is for a null pointer alone.
  EXPECT_EQ(printed([] { print_name_tail("", "[unnamed]"); }), "");
}

// ------------------------------------------------------------------ adding

TEST_F(Region_list_test, AddKeepsAddressOrderAndCountsSizes)
{
  // The regions come in unsorted so that each insertion place is used: into the empty list, in
  // front, at the end and in the middle.
  list.add(Region(0x3000, 0x3fff));
  list.add(Region(0x1000, 0x1fff));
  list.add(Region(0x5000, 0x6fff));
  list.add(Region(0x2000, 0x2fff));
  EXPECT_EQ(
    spans(list),
    (std::vector<Span>{{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}, {0x5000, 0x6fff}}));
  // Three regions of 0x1000 and one of 0x2000 make 0x5000.
  EXPECT_EQ(list.combined_size(), 0x5000u);
}

TEST_F(Region_list_test, InvalidRegionsAreNotStored)
{
  EXPECT_EQ(printed([&] { list.add(Region()); }),
            "  WARNING: trying to add invalid region to test list.\n");
  // A rejected region must not count towards the combined size either, since the size limit is
  // measured against that sum.
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.combined_size(), 0u);
}

// A region whose first and last address are equal is passed over without a
// message, by both adds.
TEST_F(Region_list_test, OneByteRegionsAreNotStored)
{
  EXPECT_EQ(printed([&] { list.add(Region(0x10, 0x10, ".ram", Region::Ram)); }), "");
  list.add_nolimitcheck(Region(0x20, 0x20));
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.combined_size(), 0u);
}

// Module contents are the exception: a one-byte module is taken memory like
// any other, unplaced or placed. Its byte stays reserved, and a region laid
// on it is an overlap.
TEST_F(Region_list_test, OneByteModuleContentsAreStored)
{
  list.add(Region(0x10, 0x10, module_region_name, Region::Boot, 3));
  list.add_nolimitcheck(Region(0x20, 0x20, module_region_name, Region::Root, 7));
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x10, 0x10}, {0x20, 0x20}}));
  // Each entry counts its single byte, so begin equal to end means a size of 1 and not 0.
  EXPECT_EQ(list.combined_size(), 2u);
  EXPECT_NE(stop_report([&] { list.add(Region(0x20, 0x2f, "on it")); }).find("region overlap"),
            std::string::npos);
}

TEST_F(Region_list_test, AddressLimitDropsAndShortens)
{
  // The size limit comes before the address limit, so it is passed as unlimited to test the
  // address limit alone. The limit is the first address no longer allowed: a region that begins at
  // 0x100000 is dropped, and one that crosses it is cut to end at 0xfffff, which leaves 0x80000 of
  // its 0x100000 bytes.
  list.init(storage, 8, "test", Region_list::unlimited, 0x100000);
  EXPECT_EQ(
    printed([&] { list.add(Region(0x100000, 0x1fffff)); }),
    "  Dropping 'test' region   [   100000,    1fffff] {   100000} due to 1 MB address limit\n");
  EXPECT_EQ(
    printed([&] { list.add(Region(0x80000, 0x17ffff)); }),
    "  Limiting 'test' region   [    80000,    17ffff] {   100000} to   [    80000,     fffff] "
    "{    80000} due to 1 MB address limit\n");
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x80000, 0xfffff}}));
}

// Without a limit a region may end at the very top of the address space.
TEST_F(Region_list_test, NoAddressLimitKeepsTheTopOfTheAddressSpace)
{
  list.init(storage, 8, "test");
  // One past this end wraps to 0, so a check that computed it would find the region below any
  // limit or take it for empty.
  EXPECT_EQ(printed([&] { list.add(Region(0xfffffffffffff000, ~0ull)); }), "");
  EXPECT_EQ(spans(list), (std::vector<Span>{{0xfffffffffffff000, ~0ull}}));
}

TEST_F(Region_list_test, SizeLimitKeepsBanksWholeUntilTheMark)
{
  // The first bank uses 256 of the 512 MiB. The second would bring the sum to 768, so it keeps its
  // first 256 MiB and ends at 0x1fffffff. Nothing is left for the third, which is dropped whole.
  list.init(storage, 8, "RAM", 512ull << 20);
  std::string out = printed([&] {
    list.add(Region(0, 0xfffffff, ".ram", Region::Ram));           // 256 MiB
    list.add(Region(0x10000000, 0x2fffffff, ".ram", Region::Ram)); // 512 MiB more
    list.add(Region(0x40000000, 0x4fffffff, ".ram", Region::Ram));
  });
  EXPECT_EQ(out, "  Limiting 'RAM' region   [ 10000000,  2fffffff] { 20000000} to   [ 10000000,  "
                 "1fffffff] { 10000000} due to 512 MB size limit\n"
                 "  Dropping 'RAM' region   [ 40000000,  4fffffff] { 10000000} due to 512 MB size "
                 "limit\n");
  EXPECT_EQ(spans(list), (std::vector<Span>{{0, 0xfffffff}, {0x10000000, 0x1fffffff}}));
  EXPECT_EQ(list.combined_size(), 512ull << 20);
}

// Without a size limit nothing is dropped or shortened, however large the sum
// of what was added: a tree may reserve nearly the whole address space, and
// what is cut out and added back counts again (the sum never decreases).
TEST_F(Region_list_test, NoSizeLimitKeepsEveryRegionWhateverTheSum)
{
  list.init(storage, 8, "test");
  std::string out = printed([&] {
    // This region alone counts 2^64 - 2 bytes, so adding 0x80000 back carries a 64-bit sum past
    // its top. An unlimited list must not react to that.
    list.add(Region(1, ~0ull - 1, "whole", Region::Arch)); // all ones bytes
    list.cut_out(Region(0x100000, 0x1fffff));
    list.add(Region(0x100000, 0x17ffff, "back", Region::Root));
    list.add(Region(0x180000, 0x1fffff, "back", Region::Root));
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(spans(list),
            (std::vector<Span>{
              {1, 0xfffff}, {0x100000, 0x17ffff}, {0x180000, 0x1fffff}, {0x200000, ~0ull - 1}}));
}

TEST_F(Region_list_test, OverlapStopsWithBothRegionsAndTheList)
{
  list.add(Region(0x1000, 0x1fff, "first"));
  list.add(Region(0x4000, 0x4fff, ".other", Region::Root));
  // The report goes from the new region to the entry it hits and then the whole list. The new
  // region is missing from that list because the check comes before the insertion.
  EXPECT_EQ(stop_report([&] { list.add(Region(0x1800, 0x27ff, "second", Region::Kern)); }),
            "  New region for list test:\t    [     1800,      27ff] {     1000} Kern   second\n"
            "  overlaps with:         \t    [     1000,      1fff] {     1000} Gap    first\n"
            "Regions of list 'test'\n"
            "    [     1000,      1fff] {     1000} Gap    first\n"
            "    [     4000,      4fff] {     1000} Root   other\n"
            "region overlap\n");
}

TEST_F(Region_list_test, AllowedOverlapGoesBeforeTheFirstEntryReachingIt)
{
  list.add(Region(0x1000, 0x4fff, "a"));
  list.add(Region(0x6000, 0x6fff, "b"));
  // Entry a is the first whose end, 0x4fff, reaches 0x2000, so c is placed before it although it
  // begins higher. After an allowed overlap the list is therefore no longer sorted by begin.
  list.add(Region(0x2000, 0x2fff, "c"), true);
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x2000, 0x2fff}, {0x1000, 0x4fff}, {0x6000, 0x6fff}}));

  // Printing sorts on its own.
  EXPECT_EQ(printed([&] { list.print_all(); }),
            "Regions of list 'test'\n"
            "    [     1000,      4fff] {     4000} Gap    a\n"
            "    [     2000,      2fff] {     1000} Gap    c\n"
            "    [     6000,      6fff] {     1000} Gap    b\n");
}

// Each pass prints the lowest entry above the one printed before; when none
// is above it, the pass prints the entry at its own position, so an entry
// that shares its begin with another may stand twice and push one out.
TEST_F(Region_list_test, PrintingEntriesWithEqualBeginsFallsBackToTheListPosition)
{
  list.add(Region(0x1000, 0x1fff, "a"));
  list.add(Region(0x1000, 0x17ff, "b"), true);
  list.add(Region(0x3000, 0x3fff, "c"));
  ASSERT_EQ(spans(list), (std::vector<Span>{{0x1000, 0x17ff}, {0x1000, 0x1fff}, {0x3000, 0x3fff}}));
  // The first pass prints b, the first entry found at 0x1000. The second wants a begin above
  // 0x1000, which rules out a and gives c. The third finds nothing above 0x3000 and prints the
  // entry at position 2, which is c again.
  EXPECT_EQ(printed([&] { list.print_all(); }),
            "Regions of list 'test'\n"
            "    [     1000,      17ff] {      800} Gap    b\n"
            "    [     3000,      3fff] {     1000} Gap    c\n"
            "    [     3000,      3fff] {     1000} Gap    c\n");
}

TEST_F(Region_list_test, FullListMergesFirstThenStops)
{
  // Three slots are filled by three regions, of which the first two touch and share a name object.
  // The fourth add finds no slot, merges those two and uses the freed one.
  list.init(storage, 3, "small");
  list.add(Region(0x1000, 0x1fff, name_a));
  list.add(Region(0x2000, 0x2fff, name_a));
  list.add(Region(0x5000, 0x5fff, name_a));
  list.add(Region(0x8000, 0x8fff, name_a)); // room after merging the first two
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x1000, 0x2fff}, {0x5000, 0x5fff}, {0x8000, 0x8fff}}));

  // Now no two entries are neighbours, so merging frees nothing and the add stops the boot. The
  // report ends in two line feeds because the message brings one of its own.
  EXPECT_EQ(stop_report([&] { list.add(Region(0xb000, 0xbfff, name_b)); }),
            "Bootstrap: add_nolimitcheck: Region overflow\n\n");
}

// ------------------------------------------------------------------ merging

TEST_F(Region_list_test, MergeJoinsOnlyNeighboursOfOneKind)
{
  struct Case
  {
    const char *what;
    Region second;
    bool merges;
  };
  // The first region ends in page 0x1000. A neighbour may begin anywhere in the next page: at
  // 0x2fff it still merges, and the bytes from 0x2000 to 0x2ffe become part of the result. At
  // 0x3000 a whole page lies between. Name object, type, sub type and flag must all be equal as
  // well.
  const Case cases[] = {
    {"touching", Region(0x2000, 0x2fff, name_a, Region::Root, 2), true},
    {"in the following page", Region(0x2fff, 0x3fff, name_a, Region::Root, 2), true},
    {"a page apart", Region(0x3000, 0x3fff, name_a, Region::Root, 2), false},
    {"same text, other name object", Region(0x2000, 0x2fff, name_b, Region::Root, 2), false},
    {"other type", Region(0x2000, 0x2fff, name_a, Region::Boot, 2), false},
    {"other sub type", Region(0x2000, 0x2fff, name_a, Region::Root, 3), false},
    {"other flag", Region(0x2000, 0x2fff, name_a, Region::Root, 2, true), false},
  };
  for (Case const &c : cases)
    {
      list.init(storage, 8, "test");
      list.add(Region(0x1000, 0x1fff, name_a, Region::Root, 2));
      list.add(c.second);
      list.merge_adjacent();
      if (c.merges)
        EXPECT_EQ(spans(list), (std::vector<Span>{{0x1000, c.second.end()}})) << c.what;
      else
        EXPECT_EQ(list.count(), 2u) << c.what;
    }
}

TEST_F(Region_list_test, MergeRunsThroughAChain)
{
  list.add(Region(0x1000, 0x1fff, name_a));
  list.add(Region(0x2000, 0x2fff, name_a));
  list.add(Region(0x3000, 0x3fff, name_a));
  list.add(Region(0x9000, 0x9fff, name_a));
  // After a merge the grown entry has to be compared with its new successor too, otherwise the
  // third region would stay separate.
  list.merge_adjacent();
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x1000, 0x3fff}, {0x9000, 0x9fff}}));
  // Merging moves no bytes in or out, so the four added regions of 0x1000 still count in full.
  EXPECT_EQ(list.combined_size(), 0x4000u);
}

// In a weakly ordered list an entry may hold its successor; merging must
// give the union, never a shorter region.
TEST_F(Region_list_test, MergeNeverShortensAnEntry)
{
  list.add(Region(0x2000, 0x2fff, name_a));
  list.add(Region(0x1000, 0x5fff, name_a), true); // goes before, holds it
  // The larger region now stands first. Simply taking over the end of its successor would shrink
  // it to 0x2fff.
  list.merge_adjacent();
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x1000, 0x5fff}}));

  list.init(storage, 8, "test");
  list.add(Region(0x1000, 0x5fff, name_a));
  list.add(Region(0x3000, 0x6fff, name_a), true); // goes before, begins higher
  // Here the entry in front begins at 0x3000 and its successor at 0x1000, so the union needs the
  // lower begin of the two as well as the higher end.
  list.merge_adjacent();
  EXPECT_EQ(spans(list), (std::vector<Span>{{0x1000, 0x6fff}}));
}

// ------------------------------------------------------------------ cutting

// Every byte of the range leaves the entries of that name object, however
// the range lies on them; entries of other names keep theirs.
TEST_F(Region_list_test, CutOutNamedTakesTheRangeOutOfEveryEntryOfTheName)
{
  static const char other[] = ".memreserve"; // same text, another object
  struct Case
  {
    Span cut;
    std::vector<Span> left; // of the named entries
  };
  // The cuts in turn cover everything, take the tail of one entry and the head of the next, split
  // an entry in two, remove two entries whole, and lie on the foreign entry alone. The fourth also
  // runs across the foreign entry, which must survive it.
  const Case cases[] = {
    {{0x0, 0xffff}, {}},
    {{0x1800, 0x27ff}, {{0x1000, 0x17ff}, {0x2800, 0x2fff}, {0x5000, 0x5fff}}},
    {{0x2400, 0x24ff}, {{0x1000, 0x1fff}, {0x2000, 0x23ff}, {0x2500, 0x2fff}, {0x5000, 0x5fff}}},
    {{0x2000, 0x5fff}, {{0x1000, 0x1fff}}},
    {{0x3000, 0x4fff}, {{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x5000, 0x5fff}}},
  };
  for (Case const &c : cases)
    {
      list.init(storage, 8, "test");
      // Two touching entries and a distant one, with the foreign entry filling the hole from
      // 0x3000 to 0x4fff. The list is sorted and free of overlaps before each cut.
      for (std::uint64_t at : {0x1000u, 0x2000u, 0x5000u})
        list.add(Region(at, at + 0xfff, memreserve_region_name, Region::Arch));
      list.add(Region(0x3000, 0x4fff, other, Region::Arch));
      list.cut_out_named(Region(c.cut.begin, c.cut.end), memreserve_region_name);
      std::vector<Span> named;
      for (Region const &r : list)
        if (r.name() == memreserve_region_name)
          named.push_back(Span{r.begin(), r.end()});
      EXPECT_EQ(named, c.left) << c.cut;
      // One more than the named entries: counting the whole list shows that the foreign entry was
      // neither removed nor split.
      EXPECT_EQ(spans(list).size(), c.left.size() + 1) << c.cut << ": the other entry stays";
    }
}

TEST_F(Region_list_test, CutOut)
{
  struct Case
  {
    Span cut;
    bool done;
    std::vector<Span> left;
  };
  // A cut in the middle leaves two entries. The last range runs past the end of the entry: a cut
  // has to lie wholly inside one entry, otherwise the call returns false and leaves the list as it
  // was.
  const Case cases[] = {
    {{0x1000, 0x4fff}, true, {}},
    {{0x1000, 0x1fff}, true, {{0x2000, 0x4fff}}},
    {{0x4000, 0x4fff}, true, {{0x1000, 0x3fff}}},
    {{0x2000, 0x2fff}, true, {{0x1000, 0x1fff}, {0x3000, 0x4fff}}},
    {{0x4000, 0x5fff}, false, {{0x1000, 0x4fff}}},
  };
  for (Case const &c : cases)
    {
      list.init(storage, 8, "test");
      list.add(Region(0x1000, 0x4fff, ".Module", Region::Boot, 3));
      EXPECT_EQ(list.cut_out(Region(c.cut.begin, c.cut.end)), c.done) << c.cut;
      EXPECT_EQ(spans(list), c.left) << c.cut;
      EXPECT_EQ(list.combined_size(), 0x4000u) << "cutting never changes the combined size";
      // Both pieces of a split must carry on the name, type and sub type of the original, so each
      // remaining entry is checked.
      for (Region const &r : list)
        {
          EXPECT_STREQ(r.name(), ".Module");
          EXPECT_EQ(r.type(), Region::Boot);
          EXPECT_EQ(r.sub_type(), 3);
        }
    }
}

// ------------------------------------------------------------------ searching

TEST_F(Region_list_test, FindFreeArea)
{
  list.add(Region(0x2000, 0x2fff));
  list.add(Region(0x4000, 0x4fff));
  struct Case
  {
    Span window;
    std::uint64_t size;
    unsigned align_exp;
    std::uint64_t found;
  };
  // In the first case 0x1001 rounds up to 0x2000, which is taken up to 0x2fff. The search goes on
  // at 0x3000, where 0x1000 bytes end at 0x3fff, just before the next region. In the third, 0x1001
  // bytes from 0x1000 run into 0x2000 and from 0x3000 into 0x4000, so 0x5000 is the first fit. A
  // result of 0 means that no place was found.
  const Case cases[] = {
    {{0x1001, 0xffff}, 0x1000, 12, 0x3000}, // 0x2000 is taken; never below the window
    {{0x1001, 0xffff}, 0x10, 0, 0x1001},
    {{0x1000, 0xffff}, 0x1001, 12, 0x5000}, // 0x3000 runs into 0x4000
    {{0x1001, 0x1fff}, 0x100, 12, 0},       // aligned start past the window
    {{0x5000, 0x5fff}, 0x1001, 0, 0},       // larger than the window
    {{0x3000, 0x3fff}, 0x1000, 0, 0x3000},  // exactly the hole
  };
  for (Case const &c : cases)
    EXPECT_EQ(list.find_free_area(Region(c.window.begin, c.window.end), c.size, c.align_exp),
              c.found)
      << c.window << " size " << c.size;
}

TEST_F(Region_list_test, FindFreeAreaStopsAtTheTopOfTheAddressSpace)
{
  list.add(Region(0xffffffffffffe000, ~0ull));
  // From the window's start, 0x2000 bytes would run into the taken region. That region ends at the
  // last address, so the next candidate wraps to 0 and must end the search, not restart it at the
  // bottom.
  EXPECT_EQ(list.find_free_area(Region(0xffffffffffffd000, ~0ull), 0x2000, 12), 0u);
  list.init(storage, 8, "test");
  list.add(Region(0xffffffffffffd000, 0xffffffffffffefff));
  // Rounding 0xffffffffffffc001 up to a multiple of 64 KiB gives 2^64, which is 0 in 64 bits. That
  // is below the window and must count as a failure.
  EXPECT_EQ(list.find_free_area(Region(0xffffffffffffc001, ~0ull), 0x1000, 16), 0u)
    << "the rounding wraps";
}

// Two banks of RAM, 64 KiB at 0 and 1 MiB at 0x100000, with a hole between them and nothing taken.
// The layout holds pointers to both lists, so what a test adds later takes part in the next
// search.
class Memory_layout_test : public Region_test
{
protected:
  Memory_layout_test()
  {
    ram_list.init(ram_storage, 4, "RAM");
    taken.init(taken_storage, 8, "regions");
    ram_list.add(Region(0, 0xffff, ".ram", Region::Ram));
    ram_list.add(Region(0x100000, 0x1fffff, ".ram", Region::Ram));
  }

  Region ram_storage[4];
  Region taken_storage[8];
  Region_list ram_list;
  Region_list taken;
  Memory_layout layout{&ram_list, &taken};
};

TEST_F(Memory_layout_test, FirstBankWithRoomWins)
{
  // Address 0 is free here but could not be told from a failure, so the search begins at 8. With
  // an alignment of 4 KiB, as in the next line, that 8 rounds up to 0x1000.
  EXPECT_EQ(layout.lowest_free_in_ram(0x10, 0, ~0ull, 0, 0), 8u) << "0 stands for failure";
  EXPECT_EQ(layout.lowest_free_in_ram(0x1000, 0, ~0ull, 12, 0), 0x1000u);
  // 0x20000 bytes are more than the 64 KiB of the first bank, so the search moves on. An area must
  // fit within one bank.
  EXPECT_EQ(layout.lowest_free_in_ram(0x20000, 0, ~0ull, 12, 0), 0x100000u);
  EXPECT_EQ(layout.lowest_free_in_ram(0x1000, 0x10000, ~0ull, 12, 0), 0x100000u);
  EXPECT_EQ(layout.lowest_free_in_ram(1, 0xffff, ~0ull, 0, 0), 0x100000u)
    << "a bank that ends at the lower bound is passed over";
  // 2 MiB are more than either bank holds.
  EXPECT_EQ(layout.lowest_free_in_ram(0x200000, 0, ~0ull, 12, 0), 0u);

  taken.add(Region(0x100000, 0x17ffff));
  // The lower half of the second bank is taken, and the 512 KiB that remain from 0x180000 are
  // enough.
  EXPECT_EQ(layout.lowest_free_in_ram(0x20000, 0, ~0ull, 12, 0), 0x180000u);
}

TEST_F(Memory_layout_test, HighestBoundsTheWindows)
{
  EXPECT_EQ(layout.lowest_free_in_ram(0x20000, 0, 0x100000, 12, 0), 0u)
    << "the second bank begins at the bound";
  EXPECT_EQ(layout.lowest_free_in_ram(0x1000, 0, 0x100fff, 12, 0), 0x1000u);
  // The upper bound belongs to the window: 0x20000 bytes from 0x100000 end exactly at 0x11ffff.
  // One byte more, in the next line, no longer fits.
  EXPECT_EQ(layout.lowest_free_in_ram(0x20000, 0, 0x11ffff, 12, 0), 0x100000u);
  EXPECT_EQ(layout.lowest_free_in_ram(0x20001, 0, 0x11ffff, 12, 0), 0u);
}

TEST_F(Memory_layout_test, FilterSeesEveryWindowWithItsNode)
{
  // The filter captures nothing, so it reaches the vector through static storage. The vector then
  // outlives the test body and has to be emptied before each run.
  static std::vector<std::pair<Span, unsigned>> seen;
  seen.clear();
  Memory_layout filtered(&ram_list, &taken, [](Region const &w, unsigned node) {
    seen.push_back({{w.begin(), w.end()}, node});
    EXPECT_STREQ(w.name(), "ram for modules");
    // Refusing a window does not end the search: the first bank has room but is turned down, and
    // the second is tried.
    return w.begin() >= 0x100000;
  });
  EXPECT_EQ(filtered.lowest_free_in_ram(0x1000, 0x20, ~0ull, 12, 3), 0x100000u);
  ASSERT_EQ(seen.size(), 2u);
  // The filter gets the bank already clipped to the lower bound 0x20, not the bank itself. The
  // second bank lies above the bound and arrives whole.
  EXPECT_EQ(seen[0].first, (Span{0x20, 0xffff}));
  // The node is the last argument of the search, handed through unchanged.
  EXPECT_EQ(seen[0].second, 3u);
  EXPECT_EQ(seen[1].first, (Span{0x100000, 0x1fffff}));
}

TEST_F(Memory_layout_test, RamSummary)
{
  std::uint64_t total = 0;
  EXPECT_EQ(printed([&] { total = ram_list.print_ram_summary(true); }),
            "  RAM: 0000000000000000 - 000000000000ffff: 64kB\n"
            "  RAM: 0000000000100000 - 00000000001fffff: 1024kB\n"
            "  Total RAM: 1MB\n");
  // The returned sum is exact, 0x10000 + 0x100000 bytes. The printed total is in whole megabytes,
  // so these 1088 kB appear as 1MB.
  EXPECT_EQ(total, 0x110000u);
  // The argument decides on the total line alone; the banks are listed either way.
  EXPECT_EQ(printed([&] { ram_list.print_ram_summary(false); }),
            "  RAM: 0000000000000000 - 000000000000ffff: 64kB\n"
            "  RAM: 0000000000100000 - 00000000001fffff: 1024kB\n");
}

}
