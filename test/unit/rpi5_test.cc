// The Raspberry Pi 5 board's device-tree parts: the ".fdt" module, the CPU
// release address and the tree from the firmware's configuration table.
#include <cstring>
#include <gtest/gtest.h>

#include "test/support/console_capture.h"
#include "test/unit/dt_fixtures.h"
#include "efi/efi.h"
#include "platform/rpi5.h"

extern "C" {
#include <libfdt.h>
}

namespace {

// A board whose firmware handed over the given address.
struct Handed_over_rpi5 : Platform_rpi5
{
  explicit Handed_over_rpi5(std::uint64_t address) : address(address) {}
  std::uint64_t fdt_address() override { return address; }
  std::uint64_t address;
};

struct Other_module : Internal_module_list::Entry
{
  Other_module() : Entry(".other") {}
  void fill(zqutil_zqmod *) override {}
};

TEST(Rpi5Tree, AValidTreeBecomesTheFdtModule)
{
  Console_capture console;
  Dtb tree = Dtb::fixture("rpi5");
  Handed_over_rpi5 board(tree.address());
  Internal_module_list list;
  Other_module other;
  list.push_front(&other);

  board.add_internal_modules(list);
  ASSERT_TRUE(board.dt.valid());
  EXPECT_EQ(list.count, 2u);
  ASSERT_EQ(list.first, &board.fdt_module);
  EXPECT_STREQ(list.first->cmdline(), ".fdt");
  EXPECT_EQ(list.first->next, &other);
  EXPECT_EQ(console.out(), "");

  // Exactly the tree, by its header's total size.
  zqutil_zqmod record{7, 0, 0, 0x1234};
  board.fdt_module.fill(&record);
  EXPECT_EQ(record.start, tree.address());
  EXPECT_EQ(record.end, tree.address() + tree.size);
  EXPECT_EQ(record.flags, 7u);
  EXPECT_EQ(record.cmdline, 0x1234u);
}

TEST(Rpi5Tree, NoModuleWithoutAUsableTree)
{
  Dtb damaged = Dtb::fixture("rpi5");
  damaged.bytes()[0] = 0;
  struct Case
  {
    const char *what;
    std::uint64_t address;
    const char *message;
  } cases[] = {
    {"none handed over", 0, ""},
    {"bad magic", damaged.address(), "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Console_capture console;
      Handed_over_rpi5 board(c.address);
      Internal_module_list list;
      board.add_internal_modules(list);
      EXPECT_FALSE(board.dt.valid());
      EXPECT_EQ(list.count, 0u);
      EXPECT_EQ(list.first, nullptr);
      EXPECT_EQ(console.out(), c.message);

      zqutil_zqmod record{0, 1, 2, 0};
      board.fdt_module.fill(&record);
      EXPECT_EQ(record.start, 0u);
      EXPECT_EQ(record.end, 0u);
    }
}

TEST(Rpi5Tree, KernelOptionsGetTheTreesReleaseAddressElseTheDefault)
{
  struct Case
  {
    const char *fixture; // nullptr: no tree
    std::uint64_t release;
    bool default_path; // the default orders earlier writes with a barrier first
  } cases[] = {
    {"cpus_same", 0xfff0, false},
    {"rpi5_board", 0xd8, false},
    {"rpi5", 0, true}, // PSCI processors: no release address
    {nullptr, 0, true},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.fixture ? c.fixture : "no tree");
      Console_capture console;
      Dtb tree = c.fixture ? Dtb::fixture(c.fixture) : Dtb{};
      Handed_over_rpi5 board(c.fixture ? tree.address() : 0);
      Internal_module_list list;
      board.add_internal_modules(list);

      zq_kernel_options_t record;
      std::memset(&record, 0xa5, sizeof record);
      board.setup_kernel_options(&record);

      EXPECT_EQ(zq_load_le64(record.cpu_release_address), c.release);
      EXPECT_EQ(console.cpu.log,
                c.default_path ? std::vector<std::string>{"dmb ish"} : std::vector<std::string>{});
      // Nothing around the field is touched.
      auto const *bytes = reinterpret_cast<unsigned char const *>(&record);
      EXPECT_EQ(bytes[offsetof(zq_kernel_options_t, cpu_release_address) - 1], 0xa5);
      EXPECT_EQ(bytes[offsetof(zq_kernel_options_t, cpu_release_address) + 8], 0xa5);
    }
}

// The debug UART's interrupt moves with the SoC's stepping: the kernel gets
// the one the handed-over tree gives its PL011 at the console's address
// (Debian's C0 tree: SPI 121, its D0 tree: SPI 120), and 153 otherwise.
TEST(Rpi5Tree, KernelOptionsGetTheDebugUartsInterruptFromTheTree)
{
  auto changed = [](Dtb tree, const char *property, unsigned cell, std::uint32_t value) {
    int node = fdt_path_offset(tree.bytes(), "/soc@107c000000/serial@7d001000");
    EXPECT_EQ(fdt_setprop_inplace_namelen_partial(tree.bytes(), node, property,
                                                  static_cast<int>(std::strlen(property)),
                                                  cell * 4, &(value = cpu_to_fdt32(value)), 4),
              0);
    return tree;
  };
  struct Case
  {
    const char *what;
    Dtb tree;
    std::uint16_t irq;
  } cases[] = {
    {"Debian's C0 tree", Dtb::board_6_12("bcm2712-rpi-5-b.dtb"), 153},
    {"Debian's D0 tree", Dtb::board_d0(), 152},
    {"no interrupt on the UART", Dtb::fixture("rpi5"), 153},
    {"a private interrupt", changed(Dtb::board_d0(), "interrupts", 0, 1), 153},
    {"another UART's address", changed(Dtb::board_d0(), "reg", 0, 0x7d002000), 153},
    {"past the GIC's interrupts", changed(Dtb::board_d0(), "interrupts", 1, 988), 153},
  };
  for (Case &c : cases)
    {
      SCOPED_TRACE(c.what);
      Console_capture console;
      Handed_over_rpi5 board(c.tree.address());
      Internal_module_list list;
      board.add_internal_modules(list);
      ASSERT_TRUE(board.dt.valid());

      zq_kernel_options_t record{};
      record.serial.irq = 153; // from the options template
      board.setup_kernel_options(&record);
      EXPECT_EQ(record.serial.irq, c.irq);
      EXPECT_EQ(console.out(), "");
    }
}

// The firmware installs the tree as a configuration table; the board finds
// it among the others by its GUID.
struct Rpi5FdtAddress : ::testing::Test
{
  Dtb tree = Dtb::fixture("rpi5");
  EFI_CONFIGURATION_TABLE tables[3] = {
    {ACPI_20_TABLE_GUID, nullptr},
    {SMBIOS3_TABLE_GUID, nullptr},
    {EFI_DTB_TABLE_GUID, tree.bytes()},
  };
  EFI_SYSTEM_TABLE st{};
  Platform_rpi5 board;

  void SetUp() override
  {
    st.NumberOfTableEntries = 3;
    st.ConfigurationTable = tables;
    efi_environment.system_table = &st;
  }
  void TearDown() override { efi_environment.system_table = nullptr; }
};

TEST_F(Rpi5FdtAddress, FindsTheTreeByItsGuid)
{
  EXPECT_EQ(board.fdt_address(), tree.address());

  Console_capture console;
  Internal_module_list list;
  board.add_internal_modules(list);
  EXPECT_TRUE(board.dt.valid());
  EXPECT_EQ(list.count, 1u);
}

TEST_F(Rpi5FdtAddress, NoneWithoutTheTable)
{
  st.NumberOfTableEntries = 2; // the tree's entry is past the count
  EXPECT_EQ(board.fdt_address(), 0u);

  // A GUID that differs in its last byte only is another table.
  st.NumberOfTableEntries = 3;
  tables[2].VendorGuid.Data4[7] ^= 1;
  EXPECT_EQ(board.fdt_address(), 0u);

  efi_environment.system_table = nullptr;
  EXPECT_EQ(board.fdt_address(), 0u);
}

}
