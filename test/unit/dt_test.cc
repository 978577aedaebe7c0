// Device-tree access over the fixture trees: adopting a tree, the status and
// string rules, cell counts, cell tables and bus address translation.
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include "test/support/console_capture.h"
#include "dt/dt.h"
#include "test/unit/dt_fixtures.h"

namespace {

// Every test gets its own copy of the tree and its own console, so neither changes to the tree nor
// messages carry over from one test to the next.
struct DtAccess : ::testing::Test
{
  Console_capture console;
  Dtb tree = Dtb::fixture("dt_access");
  Dt dt;

  // A fatal failure here keeps the test body from running, so the tests may rely on a valid tree.
  // The console is also known to be empty, which lets them compare its whole output exactly.
  void SetUp() override
  {
    dt.init(tree.address());
    ASSERT_TRUE(dt.valid());
    ASSERT_EQ(console.out(), "");
  }

  // EXPECT rather than ASSERT, as ASSERT needs a function returning void. After a failure the
  // caller goes on with an invalid node.
  Dt::Node node(const char *path)
  {
    Dt::Node n = dt.node_by_path(path);
    EXPECT_TRUE(n.is_valid()) << path;
    return n;
  }

  // The translated address of the node's "reg" entry `index`, or nothing.
  struct Reg_entry
  {
    // False both when "reg" cannot be read and when the address has no translation; the other two
    // count only when this is true.
    bool ok;
    std::uint64_t address, size;
  };
  // The parent is needed twice: its cell counts say how "reg" divides into addresses and sizes,
  // and its "ranges" lead the address up towards the root.
  Reg_entry reg_entry(const char *path, unsigned index = 0)
  {
    Dt::Node n = node(path);
    Dt::Node bus = n.parent();
    Dt::Array_prop<2> reg;
    Reg_entry e{false, 0, 0};
    if (n.reg_prop(bus, &reg))
      e.ok = bus.reg_address(reg, index, &e.address, &e.size);
    return e;
  }
};

// The tree is used where it lies: fdt() is the very buffer the fixture was loaded into, not a
// copy.
TEST_F(DtAccess, AdoptsTheTreeAtItsPhysicalAddress)
{
  EXPECT_EQ(dt.address(), tree.address());
  EXPECT_EQ(dt.total_size(), tree.size);
  EXPECT_EQ(dt.fdt(), tree.bytes());
}

// Address 0 means that no tree was handed over. That is no error, so nothing is printed, unlike
// for a tree that is refused.
TEST(DtInit, WithoutAnAddressHoldsNoTree)
{
  Console_capture console;
  Dt dt;
  dt.init(0);
  EXPECT_FALSE(dt.valid());
  EXPECT_EQ(dt.address(), 0u);
  EXPECT_EQ(dt.total_size(), 0u);
  EXPECT_EQ(console.out(), "");
}

// Sets the length field of the root's "compatible" property.
void wrap_property_length(Dtb &tree, std::uint32_t length)
{
  // Offset 0 is the root node. The pointer leads into the tree itself, so writing `len`, which is
  // stored big-endian, changes the tree in place.
  struct fdt_property *prop = fdt_get_property_w(tree.bytes(), 0, "compatible", nullptr);
  ASSERT_NE(prop, nullptr);
  prop->len = cpu_to_fdt32(length);
}

// A header that fails libfdt's check, or a structure whose walk would run
// away, is refused with the library's own error name, and the boot goes on
// without a tree.
TEST(DtInit, RefusesTreesThatFailTheSanityCheck)
{
  struct Case
  {
    const char *what;
    // Applied to a freshly loaded tree before it is copied to its final place; null leaves the
    // tree intact.
    void (*damage)(Dtb &tree);
    unsigned offset; // bytes past the 8-aligned buffer start
    // Null selects alignment_message, whose text is only known at run time.
    const char *message;
  } cases[] = {
    {"bad magic", [](Dtb &t) { t.bytes()[0] ^= 0xff; }, 0,
     "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n"},
    {"total size cut into the strings block",
     [](Dtb &t) { fdt_set_totalsize(t.bytes(), fdt_off_dt_strings(t.bytes()) + 1); }, 0,
     "DT: FDT sanity check failed: FDT_ERR_TRUNCATED (-8)\n"},
    {"total size below the header", [](Dtb &t) { fdt_set_totalsize(t.bytes(), 16); }, 0,
     "DT: FDT sanity check failed: FDT_ERR_TRUNCATED (-8)\n"},
    {"address not a multiple of 8", nullptr, 4, nullptr},
    // A property length that wraps the step to the next tag around: back
    // into the property's own bytes, or (0xfffffff4) onto the property itself,
    // where every libfdt walk passing it would spin for good.
    {"property length 0xffffffff", [](Dtb &t) { wrap_property_length(t, 0xffffffff); }, 0,
     "DT: FDT sanity check failed: FDT_ERR_BADSTRUCTURE (-11)\n"},
    {"property length 0xfffffff4", [](Dtb &t) { wrap_property_length(t, 0xfffffff4); }, 0,
     "DT: FDT sanity check failed: FDT_ERR_BADSTRUCTURE (-11)\n"},
  };
  // libfdt 1.6 has no name for its alignment error; the message shows whatever it says.
  std::string alignment_message
    = std::string("DT: FDT sanity check failed: ") + fdt_strerror(-FDT_ERR_ALIGNMENT) + " (-19)\n";

  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // Console and tree are made anew for each case, so the damage and messages of one case do
      // not reach the next.
      Console_capture console;
      Dtb tree = Dtb::fixture("rpi5");
      if (c.damage)
        c.damage(tree);
      Dtb shifted;
      // One word more than the source holds leaves room for any offset below 8. The buffer itself
      // is 8-byte aligned, so an offset of 4 is what misaligns the tree.
      shifted.words.resize(tree.words.size() + 1);
      std::memcpy(shifted.bytes() + c.offset, tree.bytes(), tree.size);

      Dt dt;
      dt.init(shifted.address() + c.offset);
      EXPECT_FALSE(dt.valid());
      // A refused tree leaves the same state as no tree at all: later code sees address 0, not the
      // address of the bad data.
      EXPECT_EQ(dt.address(), 0u);
      EXPECT_EQ(console.out(), c.message ? c.message : alignment_message);
    }
}

// A tree that ends before its header does: libfdt's check would read the
// header's later fields past the tree. Here the tree's 16 bytes end where
// readable memory does.
TEST(DtInit, ReadsNothingPastATreeShorterThanItsHeader)
{
  long const page = sysconf(_SC_PAGESIZE);
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // With the second page inaccessible, a read even one byte past the tree faults and ends the test
  // program instead of passing unnoticed.
  ASSERT_EQ(mprotect(static_cast<char *>(map) + page, page, PROT_NONE), 0);
  // The last 16 bytes of the first page. The address is still a multiple of 8, so the refusal
  // cannot come from the alignment check.
  auto *tree = static_cast<unsigned char *>(map) + page - 16;
  fdt_set_magic(tree, FDT_MAGIC);
  fdt_set_totalsize(tree, 16);
  // Bytes 8 to 15 are the offsets of the structure and strings blocks, the last header fields
  // within the 16 bytes. The next field already lies on the inaccessible page.
  std::memset(tree + 8, 0xff, 8);

  Console_capture console;
  Dt dt;
  dt.init(Phys::addr(tree));
  EXPECT_FALSE(dt.valid());
  EXPECT_EQ(console.out(), "DT: FDT sanity check failed: FDT_ERR_TRUNCATED (-8)\n");
  munmap(map, 2 * page);
}

// A Dt that was never given a tree counts as having none, so require() halts, which shows up here
// as the Halted exception.
TEST(DtRequire, StopsTheBootWithoutATree)
{
  Console_capture console;
  Dt dt;
  EXPECT_THROW(dt.require(), Halted);
  // rfind() with position 0 can match only at the start, so this checks how the output begins and
  // leaves open what follows.
  EXPECT_EQ(console.out().rfind("This platform needs a device tree, please provide one.\n", 0), 0u);
}

TEST_F(DtAccess, RequireLetsATreeThrough)
{
  dt.require();
  EXPECT_EQ(console.out(), "");
}

TEST_F(DtAccess, FindsNodesByPath)
{
  EXPECT_EQ(dt.node_by_path("/").offset(), 0);
  EXPECT_TRUE(dt.node_by_path("/window-bus/inner-bus/dev@20").is_valid());
  // A failed lookup keeps libfdt's negative error code as the node's offset. The root's offset 0
  // is valid, so validity has to be a test for negative values, not for zero.
  EXPECT_EQ(dt.node_by_path("/window-bus/missing").offset(), -FDT_ERR_NOTFOUND);
  EXPECT_FALSE(dt.node_by_path("/missing").is_valid());
}

// The static msg() has no node to name and prints the bare prefix. An invalid node has no name to
// read, so its error code takes the name's place: -FDT_ERR_NOTFOUND gives "@-1".
TEST_F(DtAccess, MessagesCarryTheNodePrefix)
{
  Dt::msg("plain %d\n", 1);
  node("/").msg("root\n");
  node("/window-bus/inside@1000").msg("named %s\n", "x");
  Dt::Node(dt.fdt(), -FDT_ERR_NOTFOUND).msg("lost\n");
  EXPECT_EQ(console.out(), "DT: plain 1\n"
                           "DT[/]: root\n"
                           "DT[inside@1000]: named x\n"
                           "DT[@-1]: lost\n");
}

// A status that is no valid string is reported, but the node still counts as enabled. Those two
// messages end without a newline, and the comparison is exact.
TEST_F(DtAccess, StatusRule)
{
  struct Case
  {
    const char *path;
    bool enabled;
    const char *message;
  } cases[] = {
    {"/status-okay", true, ""},
    {"/status-ok", true, ""},
    {"/status-absent", true, ""},
    {"/status-disabled", false, ""},
    {"/status-empty", true, "DT[status-empty]: Property 'status' does not hold a valid string."},
    {"/status-unterminated", true,
     "DT[status-unterminated]: Property 'status' does not hold a valid string."},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(node(c.path).is_enabled(), c.enabled);
      EXPECT_EQ(console.out(), c.message);
      // The console lives as long as the test, so without clearing it the next case would also see
      // this case's message.
      console.uart.clear();
    }
}

TEST_F(DtAccess, StringProperties)
{
  Dt::Node strings = node("/strings");
  const char *model = strings.string_prop("model");
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model, "Board");
  // Read in place, not copied.
  EXPECT_GT(model, reinterpret_cast<const char *>(tree.bytes()));
  // Together with the check before it, this places the string inside the tree's buffer, so it can
  // be used only as long as the tree stays in memory.
  EXPECT_LT(model, reinterpret_cast<const char *>(tree.bytes()) + tree.size);
  // A string list is a string as far as its first entry goes.
  EXPECT_STREQ(strings.string_prop("compatible"), "vendor,first");
  // A missing property gives null without a message; having no such string is an ordinary answer.
  EXPECT_EQ(strings.string_prop("missing"), nullptr);
  EXPECT_EQ(console.out(), "");

  EXPECT_TRUE(strings.has_string("compatible", "vendor,first"));
  EXPECT_TRUE(strings.has_string("compatible", "vendor,second"));
  // Only whole entries of the list match: "vendor" is merely the beginning of both entries. The
  // second entry is found as well, although string_prop() shows only the first.
  EXPECT_FALSE(strings.has_string("compatible", "vendor"));
  EXPECT_FALSE(strings.has_string("missing", "vendor,first"));
}

TEST_F(DtAccess, CellSizes)
{
  struct Case
  {
    const char *path;
    bool ok;
    std::uint32_t address_cells, size_cells;
    const char *message;
  } cases[] = {
    {"/", true, 1, 1, ""},
    {"/reg-tables", true, 2, 1, ""},
    {"/wide-address-bus", true, 2, 2, ""},
    {"/defaults-bus", true, 2, 1, ""},
    {"/three-cell-bus", false, 0, 0,
     "DT[three-cell-bus]: Unsupported value for address/size cells: 3/1\n"},
    // libfdt refuses 0 address cells; its error code is refused in turn.
    {"/zero-cell-bus", false, 0, 0,
     "DT[zero-cell-bus]: Unsupported value for address/size cells: -14/0\n"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.path);
      // Start values that no case expects, so a call that reports success without setting both
      // counts is noticed.
      std::uint32_t a = 99, s = 99;
      ASSERT_EQ(node(c.path).cell_sizes(&a, &s), c.ok);
      if (c.ok)
        {
          EXPECT_EQ(a, c.address_cells);
          EXPECT_EQ(s, c.size_cells);
        }
      EXPECT_EQ(console.out(), c.message);
      console.uart.clear();
    }
}

TEST_F(DtAccess, CellsPropertiesInPlace)
{
  std::uint32_t n = 99;
  const std::uint32_t *p = node("/reg-tables/nine").cells_prop("reg", &n);
  ASSERT_NE(p, nullptr);
  // The count is in cells of 4 bytes, not in bytes.
  EXPECT_EQ(n, 9u);
  // The cells are still big-endian as the tree stores them, so a caller has to convert each one.
  // With two address cells, p[1] is the low half of the first address.
  EXPECT_EQ(fdt32_to_cpu(p[1]), 0x1000u);

  EXPECT_EQ(node("/reg-tables/none").cells_prop("reg", &n), nullptr);
  // The count is set to 0 for a missing property too, so the 9 of the call before does not linger.
  EXPECT_EQ(n, 0u);
}

// Each further cell moves the value up by 32 bits. The cells 1, 0 give 0x100000000; adding 0xe0 as
// a third pushes the 1 out of the 64 bits and leaves 0xe0. That loss is reported, 12 being the
// size of three cells in bytes, but it does not stop the boot. No cells at all give 0.
TEST(DtReadCells, CombinesBigEndianCellsMostSignificantFirst)
{
  const std::uint32_t cells[] = {cpu_to_fdt32(0x1), cpu_to_fdt32(0x0), cpu_to_fdt32(0xe0)};
  struct Case
  {
    const std::uint32_t *data;
    unsigned n;
    unsigned long long value;
    const char *message;
  } cases[] = {
    {cells, 0, 0, ""},
    {cells + 2, 1, 0xe0, ""},
    {cells, 2, 0x100000000ull, ""},
    {cells, 3, 0xe0, "DT: Cell size 12 larger than provided storage type 8!\n"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.n);
      Console_capture console;
      EXPECT_EQ(Dt::read_cells(c.data, c.n), c.value);
      EXPECT_EQ(console.out(), c.message);
    }
}

TEST_F(DtAccess, RegTables)
{
  Dt::Node bus = node("/reg-tables");
  Dt::Array_prop<2> reg;

  ASSERT_TRUE(node("/reg-tables/nine").reg_prop(bus, &reg));
  // Nine cells in rows of 2 + 1 make three entries. get() takes the row first and then the column,
  // 0 for the address and 1 for the size.
  EXPECT_EQ(reg.elements(), 3u);
  EXPECT_EQ(reg.column_cells[0], 2u);
  EXPECT_EQ(reg.column_cells[1], 1u);
  EXPECT_EQ(reg.get(0, 0), 0x1000u);
  EXPECT_EQ(reg.get(1, 1), 0x20u);
  // Row 2 starts at cell 6. Its two address cells, 1 and 0, combine to a value above 32 bits.
  EXPECT_EQ(reg.get(2, 0), 0x100000000ull);
  EXPECT_EQ(reg.get(2, 1), 0x30u);

  EXPECT_FALSE(node("/reg-tables/eight").reg_prop(bus, &reg)); // 8 cells, elements of 3
  EXPECT_FALSE(node("/reg-tables/none").reg_prop(bus, &reg));
  // With an invalid bus there are no cell counts to divide the table by, so the call fails, and
  // does so silently.
  EXPECT_FALSE(node("/reg-tables/nine").reg_prop(dt.node_by_path("/missing"), &reg));
  EXPECT_EQ(console.out(), "");

  // Here the bus does exist but its cell counts are refused, so the message names the bus and not
  // the device whose "reg" was asked for.
  EXPECT_FALSE(node("/three-cell-bus/dev@0,0,0").reg_prop(node("/three-cell-bus"), &reg));
  EXPECT_EQ(console.out(), "DT[three-cell-bus]: Unsupported value for address/size cells: 3/1\n");
}

// Each bus on the way up adds its own shift. dev@20 becomes 0x100020 through inner-bus and
// 0x80100020 through window-bus. On identity-bus the walk is over early, so dev@3000 stays 0x3000
// and does not become 0x80003000. An address that no window covers fails without a message; only a
// malformed "ranges" is reported.
TEST_F(DtAccess, TranslatesRegEntriesToRootAddresses)
{
  struct Case
  {
    const char *path;
    bool ok;
    std::uint64_t address, size;
    const char *message;
  } cases[] = {
    {"/direct@1000", true, 0x1000, 0x100, ""},
    {"/window-bus/inside@1000", true, 0x80001000, 0x100, ""},
    {"/window-bus/past-window@fffff00", false, 0, 0, ""},
    {"/window-bus/inner-bus/dev@20", true, 0x80100020, 0x10, ""},
    // The first window that holds the whole entry wins.
    {"/two-window-bus/second@10010", true, 0x90000010, 0x10, ""},
    {"/two-window-bus/between@8000", false, 0, 0, ""},
    // An empty "ranges" ends the walk with the address as it stands.
    {"/window-bus/identity-bus/dev@3000", true, 0x3000, 0x10, ""},
    {"/wide-address-bus/dev@1,100", true, 0x40000100, 0x10, ""},
    {"/unmapped-bus/dev@10", false, 0, 0, ""},
    {"/bad-ranges-bus/dev@10", false, 0, 0,
     "DT[bad-ranges-bus]: Unexpected ranges property size.\n"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.path);
      Reg_entry e = reg_entry(c.path);
      EXPECT_EQ(e.ok, c.ok);
      if (c.ok)
        {
          EXPECT_EQ(e.address, c.address);
          EXPECT_EQ(e.size, c.size);
        }
      EXPECT_EQ(console.out(), c.message);
      console.uart.clear();
    }
}

TEST_F(DtAccess, TranslateKeepsTheAddressWhenItFails)
{
  // The window covers 0 to 0xfffffff. From 0xfffff00, 0x200 bytes would reach 0x10000100 and fail,
  // while 0x100 bytes end exactly at 0x10000000 and fit. The address is both input and result, so
  // the second call depends on the first having left it alone.
  std::uint64_t address = 0xfffff00;
  EXPECT_FALSE(node("/window-bus").translate(&address, 0x200));
  EXPECT_EQ(address, 0xfffff00u);
  // The window's last byte is still inside.
  EXPECT_TRUE(node("/window-bus").translate(&address, 0x100));
  // The window's shift of 0x80000000 added to 0xfffff00.
  EXPECT_EQ(address, 0x8fffff00u);
}

TEST_F(DtAccess, RegAddressBeyondTheTableFails)
{
  // The node has a single entry, so index 1 is the first one past the end. reg_address() answers
  // this with false, where Array_prop::get() would stop the boot.
  EXPECT_FALSE(reg_entry("/direct@1000", 1).ok);
  // Either result may be left out.
  Dt::Node n = node("/window-bus/inside@1000");
  Dt::Array_prop<2> reg;
  ASSERT_TRUE(n.reg_prop(n.parent(), &reg));
  std::uint64_t address = 0;
  EXPECT_TRUE(n.parent().reg_address(reg, 0, &address, nullptr));
  EXPECT_EQ(address, 0x80001000u);
  // With both results left out, the call only tells whether the entry exists and can be
  // translated.
  EXPECT_TRUE(n.parent().reg_address(reg, 0, nullptr, nullptr));
}

// The checks name the original source, line and signature of each table shape.
TEST(DtArrayProp, IndexChecksStopTheBoot)
{
  const std::uint32_t cells[] = {cpu_to_fdt32(1), cpu_to_fdt32(2), cpu_to_fdt32(3)};
  // Columns of one cell each, and just enough cells for one row in either table. Element 1 is
  // therefore the first bad row, and column 2 or 3 the first bad column.
  Dt::Array_prop<2> reg{cells, 2, {1, 1}, 2};
  Dt::Array_prop<3> ranges{cells, 3, {1, 1, 1}, 3};

  const char *reg_signature = "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
                              "[with T = long long unsigned int; unsigned int N = 2]";
  const char *ranges_signature = "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
                                 "[with T = long long unsigned int; unsigned int N = 3]";
  struct Case
  {
    // The lambdas capture the two tables, which a plain function pointer could not hold.
    std::function<void()> call;
    std::string report;
  } cases[] = {
    {[&] { reg.get(0, 2); }, std::string("pkg/bootstrap/server/src/dt:68: ") + reg_signature
                               + ": Assertion `cell < N' failed.\n"},
    {[&] { reg.get(1, 0); }, std::string("pkg/bootstrap/server/src/dt:69: ") + reg_signature
                               + ": Assertion `element < elements()' failed.\n"},
    {[&] { ranges.get(0, 3); }, std::string("pkg/bootstrap/server/src/dt:68: ") + ranges_signature
                                  + ": Assertion `cell < N' failed.\n"},
    {[&] { ranges.get(1, 2); }, std::string("pkg/bootstrap/server/src/dt:69: ") + ranges_signature
                                  + ": Assertion `element < elements()' failed.\n"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.report);
      Console_capture console;
      EXPECT_THROW(c.call(), Halted);
      // Only the beginning of the output is compared: the report and the line "Assertion" after
      // it.
      EXPECT_EQ(console.out().rfind(c.report + "Assertion\n", 0), 0u);
    }

  // The last column of the only row is still readable, so the checks do not refuse one index too
  // many.
  EXPECT_EQ(reg.get(0, 1), 2u);
  EXPECT_EQ(ranges.get(0, 2), 3u);
}

}
