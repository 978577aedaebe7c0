// The Raspberry Pi boards on recorded registers: the mailbox exchange, the RAM
// banks and board lines of setup_memory_map, init per processor with its
// serial-port description, and both resets.

#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "test/support/console_capture.h"
#include "formats/le.h"
#include "options/options.h"
#include "memory/phys.h"
#include "platform/rpi.h"
#include "platform/rpi5.h"
#include "test/support/recording_registers.h"
#include "memory/region.h"
#include "test/support/region_spans.h"
#include "hostlib/hex.h"

namespace {

struct Reset
{};

// Hands out one recording block per (base, shift) and remembers what was asked.
template <typename Board> class Recorded : public Board
{
public:
  // Adds the pair to asked before handing out the block, so asked holds only what the board itself
  // requested. Tests that fetch a block through block() leave no trace there.
  Mmio_register_block *device_registers(std::uint64_t base, std::uint8_t shift) override
  {
    asked.emplace_back(base, shift);
    return &block(base, shift);
  }

  Recording_register_block &block(std::uint64_t base, std::uint8_t shift)
  {
    // The first use of a pair builds its block and later uses return the same one. Map nodes don't
    // move, so pointers the board keeps stay valid as more blocks are added.
    return blocks.try_emplace({base, shift}, base, shift).first->second;
  }

  std::map<std::pair<std::uint64_t, unsigned>, Recording_register_block> blocks;
  std::vector<std::pair<std::uint64_t, unsigned>> asked;
};

// A processor whose cache maintenance tells the firmware model where the
// message lies: the firmware reads it from memory once it has been cleaned.
class Mailbox_cpu : public Fake_cpu
{
public:
  // Keeps the base class's log entry and then notes the address. Only the latest cleaned line is
  // remembered, so a driver has to clean its message just before it writes to the mailbox.
  void clean_dcache_line(std::uint64_t a) override
  {
    Fake_cpu::clean_dcache_line(a);
    cleaned = a;
  }
  std::uint64_t cleaned = 0;
};

// Byte offsets from the peripheral base, as the block for (periph_base, 0) sees them.
enum : unsigned
{
  mbox0_read = 0xb880,
  mbox0_status = 0xb898,
  mbox1_write = 0xb8a0,
  pm_rstc = 0x10001c,
  pm_wdog = 0x100024
};

// The VideoCore side of the mailbox: answers the property tags, optionally
// after answers to other requests and after a few polls of an empty mailbox.
struct Firmware
{
  // Hooks itself into the register block. The hooks capture this, so the object must stay where it
  // was built for as long as the board uses those registers.
  Firmware(Recording_register_block &regs, Mailbox_cpu &cpu) : cpu(cpu)
  {
    regs.on_write = [this](unsigned reg, unsigned, std::uint32_t v) {
      if (reg == mbox1_write)
        request(v);
    };
    regs.on_read = [this](unsigned reg, unsigned) { return read(reg); };
  }

  // Handles one mailbox write as the firmware would: checks the message, fills in the reply in
  // place and queues the answer words that read() hands out later. The message is found through
  // the last cleaned address, not through the written value, so a wrong value shows up as requests
  // differing from expected_values.
  void request(std::uint32_t value)
  {
    cpu.log.push_back("mailbox write");
    auto *m = reinterpret_cast<Vc_message *>(cpu.cleaned);
    requests.push_back(value);
    // The low four bits of the word select the channel, 8 here, and the rest is the message
    // address. A message at 0x1280 is announced as 0x1288.
    expected_values.push_back(static_cast<std::uint32_t>(Phys::addr(m)) | 8);
    tags.push_back(m->tag);
    // A well-formed request is eight words, 32 bytes: five words of header, an 8-byte value buffer
    // and a zero end tag. The code and the tag's response word must still be zero.
    if (m->size != 32 || m->value_size != 8 || m->code || m->req_resp || m->end_tag)
      malformed = true;
    // Bit 31 marks a processed message and bit 0 an error. A failed request leaves the value words
    // as they were.
    m->code = fails ? 0x80000001 : 0x80000000;
    if (!fails && m->tag == 0x00010005)
      {
        m->value[0] = ram_base;
        m->value[1] = ram_size;
      }
    if (!fails && m->tag == 0x00010002)
      m->value[0] = revision;
    // Stray answers are queued ahead of the real one, so the driver has to read and discard them
    // first.
    for (std::uint32_t s : stray)
      answers.push_back(s);
    // The answer repeats the request word, which is how a driver recognises its own. It is queued
    // for failed requests too, as failure shows only in the message's code.
    answers.push_back(value);
  }

  // Serves the status and read registers from the queue of answers. Any other register, and the
  // read register with nothing queued, gives 0.
  std::uint32_t read(unsigned reg)
  {
    if (reg == mbox0_status)
      {
        // Bit 30 of the status says the mailbox is empty. While empty_polls lasts it is reported
        // even with answers queued, so a driver that reads without checking the status gets its
        // answers too early.
        if (empty_polls)
          {
            --empty_polls;
            return 1u << 30;
          }
        return answers.empty() ? 1u << 30 : 0;
      }
    if (reg == mbox0_read && !answers.empty())
      {
        std::uint32_t v = answers.front();
        answers.pop_front();
        cpu.log.push_back("mailbox read " + std::to_string(v));
        return v;
      }
    return 0;
  }

  Mailbox_cpu &cpu;
  std::uint32_t ram_base = 0;
  // 948 MiB, which gives the bank from 0 to 0x3b3fffff.
  std::uint32_t ram_size = 0x3b400000;
  std::uint32_t revision = 0xa02082;
  bool fails = false;
  std::vector<std::uint32_t> stray; // answers to other requests, before ours
  unsigned empty_polls = 0;

  std::deque<std::uint32_t> answers;
  // One entry per request in each, in the order of the mailbox writes.
  std::vector<std::uint32_t> requests, expected_values, tags;
  // Stays set once any request was malformed.
  bool malformed = false;
};

struct RpiBoard : ::testing::Test
{
  // The options template, both region lists and plat are globals shared by all tests, so each test
  // starts them afresh on the fixture's own storage.
  void SetUp() override
  {
    std::memset(&options_template, 0, sizeof options_template);
    ram.init(ram_storage, ram_list_capacity, "RAM");
    regions.init(region_storage, regions_list_capacity, "regions");
    plat = &board;
  }
  // The board goes away with the fixture, so the global pointer must not outlive it.
  void TearDown() override { plat = nullptr; }

  Console_capture console;
  Mailbox_cpu cpu; // installed after the capture's own
  Recorded<Platform_rpi> board;
  Region ram_storage[ram_list_capacity];
  Region region_storage[regions_list_capacity];
};

TEST_F(RpiBoard, MailboxExchangeWaitsForItsOwnAnswer)
{
  board.periph_base = 0x3f000000;
  Firmware firmware(board.block(0x3f000000, 0), cpu);
  // The first stray word ends in 8, the same channel with another address; the second ends in 9,
  // another channel. Comparing the channel alone would take the first for the answer.
  firmware.stray = {0x12345678, 9};
  firmware.empty_polls = 2;

  // The alignment keeps the low four address bits free for the channel and the whole message
  // within one cache line, so a single clean and a single invalidate cover it.
  alignas(128) Vc_message m{32, 0, 0x00010002, 8, 0, {0, 0}, 0};
  EXPECT_TRUE(board.vc_property_call(&m));

  std::uint32_t value = static_cast<std::uint32_t>(Phys::addr(&m)) | 8;
  EXPECT_EQ(firmware.requests, (std::vector<std::uint32_t>{value}));
  EXPECT_EQ(m.value[0], 0xa02082u);
  std::string line = hex(reinterpret_cast<std::uintptr_t>(&m));
  // The message is cleaned to memory, with barriers around that, before the mailbox write tells
  // the firmware to look at it. The line is invalidated only after the matching answer, since
  // otherwise the processor could still see its old copy. 305419896 is 0x12345678; status polls
  // are not logged.
  EXPECT_EQ(cpu.log, (std::vector<std::string>{"dsb sy", "clean " + line, "dsb sy", "mailbox write",
                                               "dsb sy", "mailbox read 305419896", "dsb sy",
                                               "mailbox read 9", "dsb sy",
                                               "mailbox read " + std::to_string(value), "dsb sy",
                                               "invalidate " + line, "dsb sy"}));
  EXPECT_EQ(board.asked, (std::vector<std::pair<std::uint64_t, unsigned>>{{0x3f000000, 0}}));
}

TEST_F(RpiBoard, MailboxReportsAFailedRequest)
{
  // The answer arrives as usual here; only the error code in the message makes the call return
  // false.
  board.periph_base = 0xfe000000;
  Firmware firmware(board.block(0xfe000000, 0), cpu);
  firmware.fails = true;
  alignas(128) Vc_message m{32, 0, 0x00010005, 8, 0, {0, 0}, 0};
  EXPECT_FALSE(board.vc_property_call(&m));
}

struct Revision_case
{
  std::uint32_t revision;
  std::string lines;
  // Banks expected after the one the firmware reports, in list order.
  std::vector<Span> extra_banks;
};

// Found by GoogleTest through the parameter's namespace; it names a failing case by its revision
// in hex.
void PrintTo(Revision_case const &c, std::ostream *os) { *os << std::hex << c.revision; }

class RpiRevision : public RpiBoard, public ::testing::WithParamInterface<Revision_case>
{};

// The flags line for revisions whose bits 25 and 29 to 31 are all clear.
const std::string all_allowed
  = "  Warranty intact, OTP reading allowed, OTP programming allowed, Overvoltage allowed\n";

TEST_P(RpiRevision, MemoryMapAndBoardLines)
{
  // Set by hand because init() is not run; it stays the same for all revisions, also those naming
  // another SoC.
  board.periph_base = 0xfe000000;
  Firmware firmware(board.block(0xfe000000, 0), cpu);
  firmware.revision = GetParam().revision;

  board.setup_memory_map();

  // RAM is asked for first, then the board revision, each with a message of its own.
  EXPECT_EQ(firmware.tags, (std::vector<std::uint32_t>{0x00010005, 0x00010002}));
  EXPECT_EQ(firmware.requests, firmware.expected_values);
  EXPECT_FALSE(firmware.malformed);

  // The firmware's answer gives the first bank; the others follow from the memory size in the
  // revision.
  std::vector<Span> banks{{0, 0x3b3fffff}};
  banks.insert(banks.end(), GetParam().extra_banks.begin(), GetParam().extra_banks.end());
  for (Region const &r : ram)
    {
      EXPECT_STREQ(r.name(), ".ram");
      EXPECT_EQ(r.type(), Region::Ram);
      EXPECT_EQ(r.sub_type(), 0);
      EXPECT_FALSE(r.flag());
    }
  EXPECT_EQ(spans(ram), banks);

  // Page 0 is reserved because the waiting processors' spin table lies there.
  ASSERT_EQ(regions.count(), 1u);
  Region const &spin = *regions.begin();
  EXPECT_EQ(spin.begin(), 0u);
  EXPECT_EQ(spin.end(), 0xfffu);
  EXPECT_STREQ(spin.name(), ".mpspin");
  EXPECT_EQ(spin.type(), Region::Arch);

  EXPECT_EQ(console.out(), GetParam().lines);
}

// With bit 23 set the revision is made of fields. In 0xc03114, bits 20 to 22 hold 4, so 256MB << 4
// is 4096MB; bits 12 to 15 hold 3 for the BCM2711, bits 4 to 11 hold 0x11 for the 4B and the last
// digit is the 4 of Rev 1.4. Memory codes 6 and 7 fall back to 256MB. With bit 23 clear the whole
// number is looked up, so 0x0100000e is not taken for 0x0e, and no flags line follows.
INSTANTIATE_TEST_SUITE_P(
  Revisions, RpiRevision,
  ::testing::Values(
    Revision_case{0xc03114,
                  "  Raspberry Pi Model 4B, Rev 1.4, 4096MB, SoC BCM2711 [c03114]\n" + all_allowed,
                  {{0x4c000000, 0xfbffffff}}},
    Revision_case{0xd03115,
                  "  Raspberry Pi Model 4B, Rev 1.5, 8192MB, SoC BCM2711 [d03115]\n" + all_allowed,
                  {{0x40200000, 0xfbffffff}, {0x100000000, 0x1ffffffff}}},
    Revision_case{0xb03112,
                  "  Raspberry Pi Model 4B, Rev 1.2, 2048MB, SoC BCM2711 [b03112]\n" + all_allowed,
                  {{0x40200000, 0x7fffffff}}},
    Revision_case{0xa02082,
                  "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\n" + all_allowed,
                  {}},
    Revision_case{0xe03114, // memory code 6
                  "  Raspberry Pi Model 4B, Rev 1.4, 256MB, SoC BCM2711 [e03114]\n" + all_allowed,
                  {}},
    Revision_case{0xf03114, // memory code 7
                  "  Raspberry Pi Model 4B, Rev 1.4, 256MB, SoC BCM2711 [f03114]\n" + all_allowed,
                  {}},
    Revision_case{0xa02170, // model type 23
                  "  Raspberry Pi Model 5, Rev 1.0, 1024MB, SoC BCM2837 [a02170]\n" + all_allowed,
                  {}},
    Revision_case{0xa02180, // model type 24
                  "  Raspberry Pi Model Unknown, Rev 1.0, 1024MB, SoC BCM2837 [a02180]\n"
                    + all_allowed,
                  {}},
    Revision_case{0xa04082, // processor 4
                  "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2712 [a04082]\n" + all_allowed,
                  {}},
    Revision_case{0xa05082, // processor 5
                  "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC Unknown [a05082]\n" + all_allowed,
                  {}},
    Revision_case{0xe2a02082,
                  "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [e2a02082]\n"
                  "  Warranty voided, OTP reading disallowed, OTP programming disallowed, "
                  "Overvoltage disallowed\n",
                  {}},
    Revision_case{0x20a02082,
                  "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [20a02082]\n"
                  "  Warranty intact, OTP reading disallowed, OTP programming allowed, "
                  "Overvoltage allowed\n",
                  {}},
    Revision_case{0x0e, "  Raspberry Model 1 B, Rev 2.0, 512MB\n", {}},
    Revision_case{0x10, "  Raspberry Model 1 B+, Rev 1.2, 512MB\n", {}},
    Revision_case{0x15, "  Raspberry Model 1 A+, Rev 1.1, 256MB\n", {}},
    Revision_case{0x16, "  Raspberry Model 1 Unknown, Rev 0.0, 256MB\n", {}},
    Revision_case{0x0100000e, "  Raspberry Model 1 Unknown, Rev 0.0, 256MB\n", {}},
    Revision_case{0, "  Raspberry Model 1 N/A, Rev 0.0, 256MB\n", {}}));

// The mailbox still answers, but each request is marked failed. The revision then counts as 0,
// which gives the same board line as that case above, and RAM falls back to one bank up to
// 0xffffffff.
TEST_F(RpiBoard, SilentFirmwareLeavesTheWholeLowFourGigabytes)
{
  board.periph_base = 0x3f000000;
  Firmware firmware(board.block(0x3f000000, 0), cpu);
  firmware.fails = true;

  board.setup_memory_map();

  EXPECT_EQ(console.out(), "Failed to query VC for RAM info\n"
                           "Failed to query VC for board info\n"
                           "  Raspberry Model 1 N/A, Rev 0.0, 256MB\n");
  ASSERT_EQ(ram.count(), 1u);
  EXPECT_EQ(ram.begin()->begin(), 0u);
  EXPECT_EQ(ram.begin()->end(), 0xffffffffu);
}

struct Board_case
{
  std::uint64_t midr;
  std::uint64_t periph_base;
  std::uint64_t uart_base;
  std::uint32_t clock;
  std::uint16_t irq;
  // Low and high byte of the expected baud rate divisor.
  std::uint8_t dll, dlm;
};

class RpiInit : public RpiBoard, public ::testing::WithParamInterface<Board_case>
{};

TEST_P(RpiInit, DescribesAndStartsTheMiniUart)
{
  Board_case const &b = GetParam();
  // Must come before init(), which chooses the peripheral base by the processor's ID.
  cpu.set_midr(b.midr);
  board.init();

  EXPECT_EQ(board.periph_base, b.periph_base);

  // Built byte by byte so that the offsets and the byte order are checked along with the values.
  // Bytes not set here must be zero in the template as well.
  unsigned char serial[28] = {};
  Le::store<std::uint32_t>(serial + 8, b.clock);
  Le::store<std::uint32_t>(serial + 12, 115200);
  Le::store<std::uint16_t>(serial + 16, b.irq);
  serial[18] = 2;
  serial[19] = 2;
  Le::store<std::uint64_t>(serial + 20, b.uart_base);
  EXPECT_EQ(std::memcmp(&options_template.serial, serial, sizeof serial), 0);
  EXPECT_EQ(options_template.boot_flags, 0x700000u);

  EXPECT_EQ(board.asked, (std::vector<std::pair<std::uint64_t, unsigned>>{{b.uart_base, 2}}));
  auto &uart = board.block(b.uart_base, 2);
  using A = Recording_register_block::Access;
  // Writing 0x83 to register 3 sets the divisor latch bit, which turns registers 0 and 1 into the
  // divisor's two bytes; 0x03 turns them back. Out of this order the divisor would land in the
  // data and interrupt enable registers.
  EXPECT_EQ(Recording_register_block::describe(uart.writes()),
            Recording_register_block::describe(
              {A{'w', 8, 1, 0x08}, A{'w', 8, 4, 0x03}, A{'w', 8, 2, 0x01}, A{'w', 8, 3, 0x03},
               A{'w', 8, 3, 0x83}, A{'w', 8, 0, b.dll}, A{'w', 8, 1, b.dlm}, A{'w', 8, 3, 0x03},
               A{'w', 8, 3, 0x03}}));

  // From now on the board's port is the console.
  uart.log.clear();
  // Register 5 is the line status; 0x60 reports an empty transmitter, so the driver can send
  // without waiting.
  uart.on_read = [](unsigned reg, unsigned) -> std::uint32_t { return reg == 5 ? 0x60 : 0; };
  Stdio::puts("k");
  std::string sent;
  for (auto const &a : uart.writes())
    if (a.reg == 0)
      sent += static_cast<char>(a.value);
  EXPECT_EQ(sent, "k\r\n");
  EXPECT_EQ(console.uart.text(), "");
}

// The divisor is the clock over 115200, rounded down: 31250000 gives 271, or 0x010f, and 62500000
// gives 542, or 0x021e.
INSTANTIATE_TEST_SUITE_P(
  Processors, RpiInit,
  ::testing::Values(Board_case{0x410fd034, 0x3f000000, 0x3f215040, 31250000, 29, 0x0f, 0x01},
                    Board_case{0x410fd083, 0xfe000000, 0xfe215040, 62500000, 125, 0x1e, 0x02}));

TEST_F(RpiBoard, UnknownProcessorStopsInitOnTheFirmwareConsole)
{
  cpu.set_midr(0x410fd070);           // Cortex-A57
  EXPECT_THROW(board.init(), Halted); // reset without a peripheral window: spin
  // The text reaches the capture's console because init() stops before it has a port of its own to
  // switch to.
  EXPECT_EQ(console.out(), "Unexpected CPU type\n\n\033[1mKey press reboots...\033[m\n"
                           "Rebooting.\n\n");
  EXPECT_EQ(board.periph_base, 0u);
  EXPECT_TRUE(board.asked.empty());
  EXPECT_EQ(options_template.boot_flags, 0u);
}

// Each board object holds its own driver, so initialising a second board must not reuse or replace
// the first one's.
TEST_F(RpiBoard, BoardsKeepTheirOwnSerialDriver)
{
  Recorded<Platform_rpi> other;
  board.init();
  Uart *first = console_device();
  other.init();
  EXPECT_NE(console_device(), first);
  board.init(); // built once: the same driver again
  EXPECT_EQ(console_device(), first);
}

TEST_F(RpiBoard, WatchdogResetsTheBoard)
{
  // init() has to run first, as the reset finds its registers through periph_base.
  cpu.set_midr(0x410fd083);
  board.init();
  auto &pm = board.block(0xfe000000, 0);
  pm.on_read = [](unsigned reg, unsigned) -> std::uint32_t { return reg == pm_rstc ? 0x31 : 0; };

  EXPECT_THROW(board.reboot(), Halted);
  using A = Recording_register_block::Access;
  // The timeout is loaded before the reset is armed. Both writes carry 0x5a in the top byte, the
  // password without which the hardware ignores them. The control register is read and changed:
  // 0x31 with bits 4 and 5 cleared and 0x20 set gives 0x21, so bit 0 is kept.
  EXPECT_EQ(
    Recording_register_block::describe(pm.log),
    Recording_register_block::describe({A{'w', 32, pm_wdog, 0x5a000008}, A{'r', 32, pm_rstc, 0x31},
                                        A{'w', 32, pm_rstc, 0x5a000021}}));
}

// With periph_base still 0 a watchdog write would go to a wrong address, so reboot() goes straight
// to spinning.
TEST_F(RpiBoard, RebootBeforeInitTouchesNoRegister)
{
  EXPECT_THROW(board.reboot(), Halted);
  EXPECT_TRUE(board.asked.empty());
}

struct Rpi5Board : ::testing::Test
{
  void SetUp() override
  {
    std::memset(&options_template, 0, sizeof options_template);
    cpu.set_midr(0x414fd0b1);
    plat = &board;
  }
  void TearDown() override { plat = nullptr; }

  Console_capture console;
  // Refers to the capture's own processor, so it has to be declared after console.
  Fake_cpu &cpu = console.cpu;
  Recorded<Platform_rpi5> board;
};

TEST_F(Rpi5Board, InitStartsThePl011AsTheFirmwareLeftIt)
{
  board.init();

  // The clock and baud rate fields stay zero, unlike the mini UART's.
  unsigned char serial[28] = {};
  Le::store<std::uint16_t>(serial + 16, 153);
  serial[19] = 2;
  Le::store<std::uint64_t>(serial + 20, 0x107d001000);
  EXPECT_EQ(std::memcmp(&options_template.serial, serial, sizeof serial), 0);
  EXPECT_EQ(options_template.boot_flags, 0x700000u);

  EXPECT_EQ(board.asked, (std::vector<std::pair<std::uint64_t, unsigned>>{{0x107d001000, 0}}));
  using A = Recording_register_block::Access;
  // No write goes to the divisor registers at 0x24 and 0x28, so the line keeps the speed it
  // already had. The whole log is compared, reads included.
  EXPECT_EQ(Recording_register_block::describe(board.block(0x107d001000, 0).log),
            Recording_register_block::describe({A{'w', 32, 0x30, 0x301}, A{'w', 32, 0x2c, 0x60},
                                                A{'w', 32, 0x38, 0}, A{'r', 32, 0x18, 0}}));
  EXPECT_NE(console_device(), &console.uart);
}

TEST_F(Rpi5Board, RebootIsAPsciResetThatMayReturn)
{
  // The fake processor's SMC returns, and so does reboot(), where the older boards' version spins
  // and throws Halted here.
  board.reboot();
  EXPECT_EQ(cpu.smc_calls, (std::vector<std::uint64_t>{0x84000009}));
  EXPECT_TRUE(board.asked.empty());
}

// No tree was ever handed to this board, so the memory map stops with the message, tries the PSCI
// reset once and then spins.
TEST_F(Rpi5Board, MemoryMapNeedsADeviceTree)
{
  EXPECT_THROW(board.setup_memory_map(), Halted); // PSCI returned: spin
  EXPECT_EQ(console.out(), "This platform needs a device tree, please provide one.\n\n"
                           "\033[1mKey press reboots...\033[m\nRebooting.\n\n");
  EXPECT_EQ(cpu.smc_calls, (std::vector<std::uint64_t>{0x84000009}));
}

}
