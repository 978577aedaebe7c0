// The AArch64 layer: the kernel's feature scan, the processor area of the
// kernel info page, the exception-level check, the release address, the
// hand-over and the PSCI reset.

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "ARCH-arm64/platform_arm.h"
#include "test/support/console_capture.h"
#include "formats/le.h"
#include "memory/region.h"
#include "uart/mmio_register_block.h"

namespace {

// Thrown in place of a reset. A real reset does not come back, so the exception is what lets a
// test regain control and EXPECT_THROW confirm that the reset was reached.
struct Reset
{};

class Arm_board : public Platform_arm
{
public:
  void init() override {}
  void setup_memory_map() override {}
  Boot_modules_image_mode &modules() override { return _provider; }
  bool probe() override { return true; }
  void reboot() override { throw Reset{}; }

private:
  Boot_modules_image_mode _provider;
};

// Page bytes start with this nonzero value, so a word that the code under test sets to zero still
// shows up as a change.
constexpr unsigned char canary = 0x5c;

// Code that stops the boot reaches its reset through the global `plat`, so the fixture's board has
// to be installed there for a stop to end in Reset.
struct PlatformArm : ::testing::Test
{
  void SetUp() override
  {
    plat = &board;
    std::memset(page, canary, sizeof page);
  }
  // The board dies with the fixture while `plat` is global, so the pointer is dropped before it
  // can dangle into the next test.
  void TearDown() override { plat = nullptr; }

  // Version strings (NULs included) at 16 * position.
  void version_strings(std::string const &strings, unsigned char position = 0x30)
  {
    // The field counts units of 16 bytes: the default 0x30 puts the strings at 0x300, just behind
    // the last register word, which ends at 0x2f8.
    kip.version_strings = position;
    std::memcpy(page + 16 * position, strings.data(), strings.size());
  }

  Console_capture console;
  Fake_cpu &cpu = console.cpu;
  Arm_board board;
  // The whole page: the version strings lie behind the fixed part.
  alignas(8) unsigned char page[ZQ_KIP_PAGE_SIZE];
  // A view of `page`, not a copy: what setup_kernel_config writes through it is read back by byte
  // offset in the tests. The view is also why the array needs its alignment.
  zq_kernel_info_t &kip = *reinterpret_cast<zq_kernel_info_t *>(page);
};

// The length is passed explicitly because a construction from the pointer alone would stop at the
// first NUL. `n` is the literal's sizeof, so one is taken off for the NUL the compiler appends:
// "v\0\0" has size 4 and yields the three bytes v, NUL, NUL.
std::string strings(const char *s, std::size_t n) { return std::string(s, n - 1); }
#define STRINGS(literal) strings(literal, sizeof literal)

struct Feature_case
{
  std::string strings;
  EL_Support expected;
};

// googletest calls this to show a parameter. NULs are spelled out as \0, since they would
// otherwise be invisible in the name of a failing case.
void PrintTo(Feature_case const &c, std::ostream *os)
{
  for (char ch : c.strings)
    *os << (ch ? std::string(1, ch) : std::string("\\0"));
}

class FeatureScan : public PlatformArm, public ::testing::WithParamInterface<Feature_case>
{};

TEST_P(FeatureScan, OnlyAnExactHypFeatureAfterTheVersionDemandsEl2)
{
  version_strings(GetParam().strings);
  board.setup_kernel_config(&kip);
  EXPECT_EQ(board.kernel_type, GetParam().expected);
}

// The first string is the version text and is skipped even when empty. The scan then goes from
// string to string until an empty one ends the list, so a feature behind a double NUL does not
// count. A match needs the whole string in the same case.
INSTANTIATE_TEST_SUITE_P(
  Strings, FeatureScan,
  ::testing::Values(Feature_case{STRINGS("Ombrel 1.0\0arm:hyp\0\0"), EL_Support::EL2},
                    Feature_case{STRINGS("v\0utest_opts=xxxx\0arm:hyp\0\0"), EL_Support::EL2},
                    Feature_case{STRINGS("v\0arm:hypx\0\0"), EL_Support::EL1},
                    Feature_case{STRINGS("v\0arm:hy\0\0"), EL_Support::EL1},
                    Feature_case{STRINGS("v\0ARM:HYP\0\0"), EL_Support::EL1},
                    Feature_case{STRINGS("arm:hyp\0\0"), EL_Support::EL1},      // the version text
                    Feature_case{STRINGS("v\0\0arm:hyp\0\0"), EL_Support::EL1}, // after the end
                    Feature_case{STRINGS("\0arm:hyp\0\0"), EL_Support::EL2}, // empty version text
                    Feature_case{STRINGS("v\0\0"), EL_Support::EL1}));

TEST_F(PlatformArm, VersionStringsArePlacedBySixteenByteUnits)
{
  // 0xf0 * 16 = 0xf00. The value has its top bit set, so a scan that took the byte as signed would
  // look in front of the page.
  version_strings(STRINGS("v\0arm:hyp\0\0"), 0xf0); // at 0xf00
  board.setup_kernel_config(&kip);
  EXPECT_EQ(board.kernel_type, EL_Support::EL2);
}

TEST_F(PlatformArm, ProcessorAreaHoldsTheIdentificationRegisters)
{
  struct Word
  {
    std::size_t offset;
    Sysreg reg;
  };
  const Word words[] = {
    {0x1f8, Sysreg::MIDR_EL1},         {0x200, Sysreg::MPIDR_EL1},
    {0x208, Sysreg::REVIDR_EL1},       {0x210, Sysreg::ID_PFR0_EL1},
    {0x218, Sysreg::ID_PFR1_EL1},      {0x228, Sysreg::ID_DFR0_EL1},
    {0x230, Sysreg::ID_AFR0_EL1},      {0x238, Sysreg::ID_MMFR0_EL1},
    {0x240, Sysreg::ID_MMFR1_EL1},     {0x248, Sysreg::ID_MMFR2_EL1},
    {0x250, Sysreg::ID_MMFR3_EL1},     {0x258, Sysreg::ID_ISAR0_EL1},
    {0x260, Sysreg::ID_ISAR1_EL1},     {0x268, Sysreg::ID_ISAR2_EL1},
    {0x270, Sysreg::ID_ISAR3_EL1},     {0x278, Sysreg::ID_ISAR4_EL1},
    {0x280, Sysreg::ID_ISAR5_EL1},     {0x288, Sysreg::ID_ISAR6_EL1},
    {0x2a8, Sysreg::ID_AA64DFR0_EL1},  {0x2b0, Sysreg::ID_AA64DFR1_EL1},
    {0x2b8, Sysreg::ID_AA64ISAR0_EL1}, {0x2c0, Sysreg::ID_AA64ISAR1_EL1},
    {0x2c8, Sysreg::ID_AA64ISAR2_EL1}, {0x2d0, Sysreg::ID_AA64MMFR0_EL1},
    {0x2d8, Sysreg::ID_AA64MMFR1_EL1}, {0x2e8, Sysreg::ID_AA64PFR0_EL1},
    {0x2f0, Sysreg::ID_AA64PFR1_EL1},
  };
  // One value fits in 32 bits and the other fills all 64, so a store that dropped the upper half
  // of a word would be noticed.
  cpu.regs[Sysreg::MIDR_EL1] = 0x410fd034;
  cpu.regs[Sysreg::ID_AA64PFR0_EL1] = 0x1122334455667788;
  version_strings(STRINGS("v\0\0"));
  // Taken after the version strings are in place and before the call, so that only changes made by
  // setup_kernel_config count as differences.
  std::vector<unsigned char> const before(page, page + sizeof page);

  board.setup_kernel_config(&kip);

  for (auto const &w : words)
    {
      EXPECT_EQ(Le::load<std::uint64_t>(page + w.offset), cpu.read(w.reg))
        << "word at " << std::hex << w.offset;
      // Each checked word is put back to the fill value. The comparison of the whole page below
      // then needs no list of exceptions: a byte that still differs was written outside the table.
      std::memset(page + w.offset, canary, 8);
    }
  // Everything else, the kernel's words at 0x220, 0x290-0x2a0 and 0x2e0
  // among it, stays as the image holds it.
  for (std::size_t i = 0; i < sizeof page; ++i)
    ASSERT_EQ(page[i], before[i]) << "byte at " << std::hex << i;
}

struct El_case
{
  bool hyp;    // the kernel lists arm:hyp
  unsigned el; // where the bootstrapper runs
  bool stops;
};

class ExceptionLevel : public PlatformArm, public ::testing::WithParamInterface<El_case>
{};

TEST_P(ExceptionLevel, El2KernelNeedsEl2OrHigher)
{
  version_strings(GetParam().hyp ? STRINGS("v\0arm:hyp\0\0") : STRINGS("v\0\0"));
  cpu.set_el(GetParam().el);
  // A level that suffices must also be silent, so the console is checked and not just the absence
  // of a throw.
  if (!GetParam().stops)
    {
      board.setup_kernel_config(&kip);
      EXPECT_EQ(console.out(), "");
      return;
    }
  EXPECT_THROW(board.setup_kernel_config(&kip), Reset);
  EXPECT_EQ(console.out(), "Kernel requires EL2 (virtualization) but running in EL1.\n"
                           "\n\033[1mKey press reboots...\033[m\nRebooting.\n\n");
  // The words were already written when the check stopped the boot.
  EXPECT_EQ(Le::load<std::uint64_t>(page + 0x1f8), cpu.read(Sysreg::MIDR_EL1));
}

// Just one combination stops: a kernel that lists the feature, started in EL1. EL3 is accepted
// because it is higher than EL2, and a kernel without the feature may start in EL1 or EL2.
INSTANTIATE_TEST_SUITE_P(Levels, ExceptionLevel,
                         ::testing::Values(El_case{true, 1, true}, El_case{true, 2, false},
                                           El_case{true, 3, false}, El_case{false, 1, false},
                                           El_case{false, 2, false}));

TEST_F(PlatformArm, DefaultKernelOptionsPublishReleaseAddressZeroAfterABarrier)
{
  zq_kernel_options_t record;
  // The fill differs from the zero that gets published, so both a missing store and a store that
  // is too wide are visible.
  std::memset(&record, 0xaa, sizeof record);
  board.setup_kernel_options(&record);
  EXPECT_EQ(cpu.log, (std::vector<std::string>{"dmb ish"}));
  auto const *bytes = reinterpret_cast<unsigned char const *>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i)
    {
      // The address takes eight bytes, 0x2c to 0x33. The offset is not a multiple of 8, so the
      // field cannot be treated as an aligned 64-bit word.
      bool field = i >= 0x2c && i < 0x34;
      EXPECT_EQ(bytes[i], field ? 0x00 : 0xaa) << "byte at " << std::hex << i;
    }
}

TEST(ReleaseAddress, StoredLeastSignificantByteFirstAtItsUnalignedPlace)
{
  zq_kernel_options_t record{};
  store_release_address(&record, 0x1122334455667788);
  const unsigned char expected[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  auto const *bytes = reinterpret_cast<unsigned char const *>(&record);
  EXPECT_EQ(std::memcmp(bytes + 0x2c, expected, 8), 0);
  // The bytes on either side of the field are still zero, which shows that the store is exactly
  // eight bytes wide.
  EXPECT_EQ(bytes[0x2b], 0);
  EXPECT_EQ(bytes[0x34], 0);
}

TEST_F(PlatformArm, NoStartCodeMeansNoCpuBootRegion)
{
  Cpu_start_code code = cpu_start_code();
  EXPECT_EQ(code.start, 0u);
  EXPECT_EQ(code.end, 0u);
  EXPECT_EQ(code.spin_address, 0u);

  // The list gets room for four entries first, so a count of 0 means that nothing was added and
  // not that nothing could be.
  Region storage[4];
  regions.init(storage, 4, "regions");
  board.reserve_cpu_boot();
  EXPECT_EQ(regions.count(), 0u);
}

TEST_F(PlatformArm, KernelThatReturnsLeadsToTheRebootPrompt)
{
  std::vector<std::string> seen;
  // Runs at the moment of the jump and then returns, playing a kernel that comes back. It keeps
  // the console text of that moment, because later output could no longer be told apart from
  // earlier.
  cpu.on_call = [&](std::uint64_t) { seen.push_back(console.out()); };
  EXPECT_THROW(board.boot_kernel(0x80000), Reset);
  EXPECT_EQ(cpu.called, (std::vector<std::uint64_t>{0x80000}));
  EXPECT_EQ(seen, (std::vector<std::string>{""})); // nothing said before the jump
  EXPECT_EQ(console.out(), "\n\033[1mKey press reboots...\033[m\nRebooting.\n\n");
}

TEST(Psci, SystemResetIsOneSecureMonitorCall)
{
  Fake_cpu cpu;
  psci_system_reset(); // returns when the firmware does
  // Comparing the whole list checks the number of calls along with the function identifier.
  EXPECT_EQ(cpu.smc_calls, (std::vector<std::uint64_t>{0x84000009}));
}

TEST(DeviceRegisters, OneBlockPerDeviceHoweverOftenAsked)
{
  Arm_board a, b;
  Mmio_register_block *uart = a.device_registers(0x3f215040, 2);
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(uart->base(), 0x3f215040u);
  EXPECT_EQ(uart->shift(), 2u);
  EXPECT_EQ(a.device_registers(0x3f215040, 2), uart);
  // Another board gets the same block, so blocks are shared between boards and not kept per board.
  EXPECT_EQ(b.device_registers(0x3f215040, 2), uart);

  // The shift is part of what identifies a block: the same base with shift 0 must not hand back
  // the block made for shift 2.
  Mmio_register_block *window = a.device_registers(0x3f215040, 0);
  EXPECT_NE(window, uart);
  EXPECT_EQ(window->shift(), 0u);
}

}
