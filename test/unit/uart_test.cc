// The serial drivers against recorded register accesses: exact start-up and
// mode sequences, divisors, the bounded waits and the non-blocking paths.

#include <gtest/gtest.h>
#include <array>
#include <deque>
#include <map>
#include "test/support/recording_registers.h"
#include "uart/ns16550.h"
#include "uart/pl011.h"

namespace {

using Access = Recording_register_block::Access;
using Accesses = std::vector<Access>;

Access r8(unsigned reg, std::uint32_t v) { return {'r', 8, reg, v}; }
Access w8(unsigned reg, std::uint32_t v) { return {'w', 8, reg, v}; }
Access r32(unsigned reg, std::uint32_t v) { return {'r', 32, reg, v}; }
Access w32(unsigned reg, std::uint32_t v) { return {'w', 32, reg, v}; }

std::string text(Accesses const &a) { return Recording_register_block::describe(a); }

// A device whose registers read as fixed values, for the bounded waits: it
// counts reads instead of logging millions of accesses.
class Stuck_registers : public Mmio_register_block
{
public:
  // Both arrays below are indexed directly by register number, so this has to stay above the
  // highest one the drivers use; among the PL011 registers listed further down that is IMSC at
  // 0x38.
  static constexpr unsigned size = 0x40; // covers both drivers' registers

  // A register missing from the map reads as 0, because _values is zeroed before the constructor
  // body copies the given entries in.
  explicit Stuck_registers(std::map<unsigned, std::uint32_t> const &values)
  : Mmio_register_block(0, 0)
  {
    for (auto const &[reg, v] : values)
      _values[reg] = v;
  }

  // Going through read32 counts a byte read in the same per-register counter; only the low eight
  // bits of the value are returned.
  std::uint8_t read8(unsigned reg) override { return static_cast<std::uint8_t>(read32(reg)); }
  std::uint32_t read32(unsigned reg) override
  {
    ++reads[reg];
    return _values[reg];
  }
  // A write is logged but never stored in _values, so nothing a driver writes can release a stuck
  // status bit.
  void write8(unsigned reg, std::uint8_t v) override { writes.push_back(w8(reg, v)); }
  void write32(unsigned reg, std::uint32_t v) override { writes.push_back(w32(reg, v)); }

  // Keeps the fixed register values and drops only the counts and writes, so a test can run start
  // first and then measure a single call.
  void clear()
  {
    reads.fill(0);
    writes.clear();
  }

  std::array<unsigned long, size> reads{};
  Accesses writes;

private:
  std::array<std::uint32_t, size> _values{};
};

// Answers reads from per-register queues; a register whose queue is empty
// reads as its fallback value.
struct Scripted_reads
{
  std::map<unsigned, std::deque<std::uint32_t>> queued;
  std::map<unsigned, std::uint32_t> fallback;

  // Each read consumes one queued value, and the map lookups create what is absent, so an
  // unscripted register reads as 0. With {BUSY, BUSY} queued for FR and no fallback, successive
  // reads give BUSY, BUSY, 0, 0 and so on.
  std::uint32_t operator()(unsigned reg)
  {
    auto &q = queued[reg];
    if (q.empty())
      return fallback[reg];
    std::uint32_t v = q.front();
    q.pop_front();
    return v;
  }
};

// PL011 register offsets and flag bits.
enum : unsigned
{
  DR = 0x00,
  ECR = 0x04,
  FR = 0x18,
  IBRD = 0x24,
  FBRD = 0x28,
  LCR_H = 0x2c,
  CR = 0x30,
  IMSC = 0x38
};
constexpr std::uint32_t BUSY = 0x08, RXFE = 0x10, TXFF = 0x20;

// 16550 register numbers and line status bits.
enum : unsigned
{
  // Several names share a number because the 16550 decodes them by direction and by the latch bit
  // (0x80) in LCR: register 0 is RBR when read, THR when written, and DLL while the latch bit is
  // set.
  RBR = 0,
  THR = 0,
  DLL = 0,
  IER = 1,
  DLM = 1,
  IIR = 2,
  FCR = 2,
  LCR = 3,
  MCR = 4,
  LSR = 5,
  MSR = 6
};
// THRE means the next byte can be handed over, TEMT that the last one has also left the shift
// register, so a wait for idle has to look at TEMT.
constexpr std::uint32_t DATA_READY = 0x01, THRE = 0x20, TEMT = 0x40;

struct Pl011Test : ::testing::Test
{
  void SetUp() override
  {
    // The script is consulted at each read, so a test may change queues and fallbacks after start
    // and the next access sees them.
    regs.on_read = [this](unsigned reg, unsigned) { return reads(reg); };
  }
  Recording_register_block regs;
  Scripted_reads reads;
};

TEST_F(Pl011Test, StartProgramsTheDivisorFromTheBaseClock)
{
  Pl011_uart uart(48000000);
  EXPECT_TRUE(uart.start(&regs));
  // 4 * 48 MHz / 115200 = 1666 = 26 * 64 + 2.
  EXPECT_EQ(text(regs.log), text({w32(CR, 0x301), w32(FBRD, 2), w32(IBRD, 26), w32(LCR_H, 0x60),
                                  w32(IMSC, 0), r32(FR, 0)}));
}

TEST_F(Pl011Test, StartWithoutClockLeavesTheBaudRateAlone)
{
  Pl011_uart uart(0);
  reads.queued[FR] = {BUSY, BUSY};
  uart.start(&regs);
  EXPECT_EQ(text(regs.log), text({w32(CR, 0x301), w32(LCR_H, 0x60), w32(IMSC, 0), r32(FR, BUSY),
                                  r32(FR, BUSY), r32(FR, 0)}));
}

TEST_F(Pl011Test, SetModeStopsTheUartAndPutsItsControlBack)
{
  Pl011_uart uart(48000000);
  uart.start(&regs);
  regs.log.clear();
  // Without this fallback CR would read as 0, and the final write could not show that the saved
  // value is put back.
  reads.fallback[CR] = 0x301;
  EXPECT_TRUE(uart.set_mode(Uart::no_change, 115200));
  EXPECT_EQ(text(regs.log), text({r32(CR, 0x301), w32(CR, 0), w32(FBRD, 2), w32(IBRD, 26),
                                  w32(LCR_H, 0x70), w32(CR, 0x301)}));

  Pl011_uart unclocked(0);
  unclocked.start(&regs);
  regs.log.clear();
  // A baud rate is passed, but with a clock of 0 no divisor can be computed, so IBRD and FBRD must
  // stay unwritten while the stop, line and restore steps still happen.
  unclocked.set_mode(3, 115200);
  EXPECT_EQ(text(regs.log), text({r32(CR, 0x301), w32(CR, 0), w32(LCR_H, 0x70), w32(CR, 0x301)}));
}

TEST_F(Pl011Test, NonBlockingReadWithNothingReceivedTouchesNoRegister)
{
  Pl011_uart uart(0);
  uart.start(&regs);
  regs.log.clear();
  reads.fallback[FR] = RXFE;
  EXPECT_EQ(uart.read_char(false), -1);
  // Polling FR is allowed; what must not happen is a write, such as the ECR clear that follows a
  // received character.
  EXPECT_TRUE(regs.writes().empty());
  EXPECT_FALSE(uart.char_ready());
}

TEST_F(Pl011Test, ReceivedCharacterKeepsItsErrorFlags)
{
  Pl011_uart uart(0);
  uart.start(&regs);
  regs.log.clear();
  reads.queued[FR] = {RXFE, RXFE};  // the blocking read polls until a byte is there
  reads.fallback[DR] = 0x100 | 'A'; // framing error
  EXPECT_EQ(uart.read_char(true), 0x100 | 'A');
  EXPECT_EQ(text(regs.log),
            text({r32(FR, RXFE), r32(FR, RXFE), r32(FR, 0), r32(DR, 0x141), w32(ECR, 0xff)}));
}

TEST_F(Pl011Test, NonBlockingWriteIntoAFullTransmitterTakesNothing)
{
  Pl011_uart uart(0);
  uart.start(&regs);
  regs.log.clear();
  reads.fallback[FR] = TXFF;
  EXPECT_EQ(uart.write("0123456789", 10, false), 0);
  EXPECT_TRUE(regs.writes().empty());
}

TEST_F(Pl011Test, BlockingWriteSendsEachByteAndWaitsUntilIdle)
{
  Pl011_uart uart(0);
  uart.start(&regs);
  regs.log.clear();
  // The first two values hold 'a' back for one poll, the third lets 'b' through at once, and the
  // last two make the final idle wait poll twice.
  reads.queued[FR] = {TXFF, 0, 0, BUSY, 0};
  EXPECT_EQ(uart.write("ab", 2, true), 2);
  EXPECT_EQ(text(regs.log), text({r32(FR, TXFF), r32(FR, 0), w32(DR, 'a'), r32(FR, 0), w32(DR, 'b'),
                                  r32(FR, BUSY), r32(FR, 0)}));

  regs.log.clear();
  EXPECT_EQ(uart.write("", 0, true), 0); // still waits for the transmitter
  EXPECT_EQ(text(regs.log), text({r32(FR, 0)}));

  regs.log.clear();
  // Where char is signed this byte is negative, so the expected 0xe9 also checks that no sign
  // extension reaches DR.
  EXPECT_EQ(uart.write("\xe9", 1, false), 1); // room: checked, polled, sent, no idle wait
  EXPECT_EQ(text(regs.log), text({r32(FR, 0), r32(FR, 0), w32(DR, 0xe9)}));
}

TEST(Pl011Bounds, WaitsGiveUpAfterTheirLimitAndSendTheByteAnyway)
{
  Stuck_registers regs({{FR, TXFF | BUSY}});
  Pl011_uart uart(0);
  uart.start(&regs);
  // The flags never clear, so the count is exactly the limit: 3000000 failed polls and the one
  // that ends the wait.
  EXPECT_EQ(regs.reads[FR], 3000001u); // idle wait of start

  regs.clear();
  EXPECT_EQ(uart.write("x", 1, true), 1);
  EXPECT_EQ(regs.reads[FR], 2 * 3000001u); // transmitter full, then busy
  EXPECT_EQ(text(regs.writes), text({w32(DR, 'x')}));
}

struct Ns16550Test : ::testing::Test
{
  void SetUp() override
  {
    regs.on_read = [this](unsigned reg, unsigned) { return reads(reg); };
  }
  // Runs start and forgets its accesses, so the expected sequences hold only the call under test.
  // Reads that start makes still use up queued values, so queues meant for that call are filled
  // afterwards.
  void started(Ns16550_uart &uart)
  {
    uart.start(&regs);
    regs.log.clear();
  }
  Recording_register_block regs;
  Scripted_reads reads;
};

TEST_F(Ns16550Test, StartSetsUpTheLineAndClearsTheStatus)
{
  // The arguments reappear in the set-up writes: MCR gets 0x08 | 0x03 = 0x0b and FCR gets 0xc0 |
  // 0x01 = 0xc1. The base rate does not, as start writes no divisor here.
  Ns16550_uart uart(31250000, 0x08, 0x08, 0xc0);
  reads.fallback = {{MSR, 0xb0}, {IIR, 0xc1}, {RBR, 'z'}};
  EXPECT_TRUE(uart.start(&regs));
  EXPECT_EQ(text(regs.log),
            text({w8(IER, 0x08), w8(MCR, 0x0b), w8(FCR, 0xc1), w8(LCR, 0x03), r8(MSR, 0xb0),
                  r8(IIR, 0xc1), r8(RBR, 'z'), r8(LSR, 0), r8(LSR, 0)}));
}

TEST_F(Ns16550Test, StartDrainsWhatTheReceiverHolds)
{
  Ns16550_uart uart(0, 0, 0, 0);
  // 'x' goes to the unconditional RBR read and the first DATA_READY to the status read after it.
  // The other two each let the drain loop fetch a byte, and the 0 ends it.
  reads.queued[LSR] = {DATA_READY, DATA_READY, DATA_READY, 0};
  reads.queued[RBR] = {'x', 'y', 'z'};
  uart.start(&regs);
  // Skips the four set-up writes to IER, MCR, FCR and LCR.
  Accesses tail(regs.log.begin() + 4, regs.log.end());
  EXPECT_EQ(text(tail),
            text({r8(MSR, 0), r8(IIR, 0), r8(RBR, 'x'), r8(LSR, DATA_READY), r8(LSR, DATA_READY),
                  r8(RBR, 'y'), r8(LSR, DATA_READY), r8(RBR, 'z'), r8(LSR, 0)}));
}

TEST(Ns16550Bounds, DrainAndTransmitterWaitsAreBounded)
{
  Stuck_registers receiving({{LSR, DATA_READY}});
  Ns16550_uart uart(0, 0, 0, 0);
  uart.start(&receiving);
  // One LSR read clears the status, then the drain loop polls until its limit; it fetches a byte
  // on all polls but the last, which is why RBR is read one time fewer.
  EXPECT_EQ(receiving.reads[LSR], 1 + 5000001u);
  EXPECT_EQ(receiving.reads[RBR], 1 + 5000000u);

  Stuck_registers full({{LSR, 0}, {IER, 0x0f}});
  Ns16550_uart tx(0, 0, 0, 0);
  tx.start(&full);
  full.clear();
  EXPECT_EQ(tx.write("x", 1, true), 1);
  EXPECT_EQ(full.reads[LSR], 3000001u + 5000001u); // THRE, then TEMT
  EXPECT_EQ(text(full.writes), text({w8(IER, 0x00), w8(THR, 'x'), w8(IER, 0x0f)}));
}

struct Divisor_case
{
  // Divided by the baud rate directly, with no factor of 16: 31250000 / 115200 = 271.3, cut to 271
  // = 0x10f, so dll is 0x0f and dlm 0x01.
  std::uint64_t base_rate;
  std::uint8_t dll, dlm;
};

class Ns16550Divisor : public Ns16550Test, public ::testing::WithParamInterface<Divisor_case>
{};

TEST_P(Ns16550Divisor, SetModeLatchesTheDivisorThenSetsTheLine)
{
  Ns16550_uart uart(GetParam().base_rate, 0x08, 0, 0);
  reads.fallback[LCR] = 0x03;
  started(uart);
  EXPECT_TRUE(uart.set_mode(3, 115200));
  // Setting 0x80 in LCR turns registers 0 and 1 into the divisor latch, and it must be cleared
  // again before they carry data and interrupt bits. The second write of 0x03 is the mode being
  // set, equal to the restored value here.
  EXPECT_EQ(text(regs.log), text({r8(LCR, 0x03), w8(LCR, 0x83), w8(DLL, GetParam().dll),
                                  w8(DLM, GetParam().dlm), w8(LCR, 0x03), w8(LCR, 0x03)}));
}

INSTANTIATE_TEST_SUITE_P(BoardClocks, Ns16550Divisor,
                         ::testing::Values(Divisor_case{31250000, 0x0f, 0x01},   // 271
                                           Divisor_case{62500000, 0x1e, 0x02})); // 542

TEST_F(Ns16550Test, SetModeLeavesAloneWhatIsNotChanged)
{
  Ns16550_uart uart(31250000, 0, 0, 0);
  reads.fallback[LCR] = 0x03;
  started(uart);

  uart.set_mode(Uart::no_change, Uart::no_change);
  EXPECT_EQ(text(regs.log), text({r8(LCR, 0x03)}));

  regs.log.clear();
  uart.set_mode(0x83, Uart::no_change); // the mode never sets the latch bit
  EXPECT_EQ(text(regs.log), text({r8(LCR, 0x03), w8(LCR, 0x03)}));

  Ns16550_uart unclocked(0, 0, 0, 0);
  started(unclocked);
  unclocked.set_mode(3, 115200);
  EXPECT_EQ(text(regs.log), text({r8(LCR, 0x03), w8(LCR, 0x03)}));
}

TEST_F(Ns16550Test, NonBlockingWriteIntoAFullTransmitterPutsTheInterruptsBack)
{
  Ns16550_uart uart(0, 0x08, 0, 0);
  started(uart);
  // The upper bits are set on purpose: 0x3d must become 0x30, so only the low four interrupt bits
  // are masked, and the early return still has to restore 0x3d.
  reads.fallback[IER] = 0x3d;
  reads.fallback[LSR] = 0;
  EXPECT_EQ(uart.write("0123456789", 10, false), 0);
  EXPECT_EQ(text(regs.log), text({r8(IER, 0x3d), w8(IER, 0x30), r8(LSR, 0), w8(IER, 0x3d)}));
}

TEST_F(Ns16550Test, BlockingWriteMasksInterruptsAndWaitsForTheTransmitter)
{
  Ns16550_uart uart(0, 0x08, 0, 0);
  started(uart);
  reads.fallback[IER] = 0x08;
  // 'a' waits for the second value and 'b' takes the third. The fourth has THRE without TEMT, so
  // the idle wait polls again, and IER is restored only after TEMT.
  reads.queued[LSR] = {0, THRE, THRE, THRE, TEMT};
  EXPECT_EQ(uart.write("ab", 2, true), 2);
  EXPECT_EQ(text(regs.log),
            text({r8(IER, 0x08), w8(IER, 0x00), r8(LSR, 0), r8(LSR, THRE), w8(THR, 'a'),
                  r8(LSR, THRE), w8(THR, 'b'), r8(LSR, THRE), r8(LSR, TEMT), w8(IER, 0x08)}));
}

TEST_F(Ns16550Test, ReadsPollTheLineStatus)
{
  Ns16550_uart uart(0, 0x08, 0, 0);
  started(uart);
  reads.fallback[IER] = 0x0a;

  // The non-blocking path looks at LSR once and leaves IER alone; only the blocking read below
  // masks interrupts while it polls.
  EXPECT_EQ(uart.read_char(false), -1);
  EXPECT_EQ(text(regs.log), text({r8(LSR, 0)}));

  regs.log.clear();
  reads.queued[LSR] = {0, DATA_READY};
  // A byte with its top bit set must come back as 0xfe, not as a negative number that could be
  // taken for the -1 of an empty receiver.
  reads.queued[RBR] = {0xfe};
  EXPECT_EQ(uart.read_char(true), 0xfe);
  EXPECT_EQ(text(regs.log), text({r8(IER, 0x0a), w8(IER, 0x00), r8(LSR, 0), r8(LSR, DATA_READY),
                                  r8(RBR, 0xfe), w8(IER, 0x0a)}));
}

}
