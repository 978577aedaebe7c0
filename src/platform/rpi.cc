#include "platform/rpi.h"
#include "ARCH-arm64/cpu.h"
#include "console/console.h"
#include "console/panic.h"
#include "console/stdio.h"
#include "memory/phys.h"
#include "memory/region.h"
#include "uart/mmio_register_block.h"

namespace {

// What tells the Raspberry Pi 3 from the 4: its processor.
struct Board_constants
{
  std::uint64_t midr;        // masked MIDR_EL1
  std::uint64_t periph_base; // peripheral window
  std::uint64_t uart_base;   // auxiliary mini UART
  std::uint32_t uart_clock;
  std::uint16_t uart_irq;
};

constexpr Board_constants boards[] = {
  {midr_cortex_a53, 0x3f000000, 0x3f215040, 31250000, 29},  // Raspberry Pi 3
  {midr_cortex_a72, 0xfe000000, 0xfe215040, 62500000, 125}, // Raspberry Pi 4
};

constexpr std::uint8_t uart_reg_shift = 2;
constexpr std::uint8_t uart_access = 2;
constexpr std::uint32_t uart_baud = 115200;
constexpr std::uint8_t uart_ier_bits = 0x08;
constexpr std::uint32_t uart_mode_8n1 = 3;

// Registers in the peripheral window, addressed by byte offset (shift 0).
enum : unsigned
{
  mbox0_read = 0xb880, // answers from the firmware
  mbox0_status = 0xb898,
  mbox1_write = 0xb8a0, // requests to the firmware
  pm_rstc = 0x10001c,   // power management: reset control
  pm_wdog = 0x100024,   // power management: watchdog
};

constexpr std::uint32_t mbox_empty = 1u << 30;
constexpr std::uint32_t property_channel = 8;
constexpr std::uint32_t vc_success = 0x80000000;
constexpr std::uint32_t tag_arm_memory = 0x00010005;
constexpr std::uint32_t tag_board_revision = 0x00010002;

// The power-management block takes a write only with this in bits 31:24.
constexpr std::uint32_t pm_password = 0x5a000000;
constexpr std::uint32_t pm_wdog_ticks = 8;
constexpr std::uint32_t pm_rstc_wrcfg_mask = 0x30;
constexpr std::uint32_t pm_rstc_full_reset = 0x20;

const char ram_name[] = ".ram";

// New-style revision words (bit 23 set) are bit fields; old-style ones are codes.
bool new_style(std::uint32_t rev) { return rev & (1u << 23); }
unsigned board_revision(std::uint32_t rev) { return rev & 0xf; }
unsigned model_type(std::uint32_t rev) { return (rev >> 4) & 0xff; }
unsigned soc_type(std::uint32_t rev) { return (rev >> 12) & 0xf; }
unsigned memory_code(std::uint32_t rev) { return (rev >> 20) & 0x7; }
bool bit(std::uint32_t rev, unsigned n) { return rev & (1u << n); }

const char *const soc_names[] = {"BCM2835", "BCM2836", "BCM2837", "BCM2711", "BCM2712"};

const char *const model_names[] = {
  "A",
  "B",
  "A+",
  "B+",
  "2B",
  "Alpha",
  "CM1",
  "Unknown",
  "3B",
  "Zero",
  "CM3",
  "Unknown",
  "Zero W",
  "3B+",
  "3A+",
  "Internal use only",
  "CM3+",
  "4B",
  "Zero 2 W",
  "Pi 400",
  "CM4",
  "CM4S",
  "Internal use only",
  "5",
};

template <typename T, unsigned N> constexpr unsigned count_of(T const (&)[N]) { return N; }

// Old-style codes 0x00 to 0x15.
struct Old_revision
{
  const char *name;
  std::uint8_t revision; // major in the high four bits, minor in the low four
  std::uint8_t memory;   // 2: 512 MiB, otherwise 256 MiB
};

constexpr Old_revision old_revisions[] = {
  {"N/A", 0x00, 0}, {"N/A", 0x00, 0}, {"B", 0x10, 1},   {"B", 0x10, 1},  {"B", 0x20, 1},
  {"B", 0x20, 1},   {"B", 0x20, 1},   {"A", 0x20, 1},   {"A", 0x20, 1},  {"A", 0x20, 1},
  {"N/A", 0x00, 0}, {"N/A", 0x00, 0}, {"N/A", 0x00, 0}, {"B", 0x20, 2},  {"B", 0x20, 2},
  {"B", 0x20, 2},   {"B+", 0x12, 2},  {"CM1", 0x10, 2}, {"A+", 0x11, 1}, {"B+", 0x12, 2},
  {"CM1", 0x10, 2}, {"A+", 0x11, 1},
};
static_assert(count_of(old_revisions) == 0x16);

// The whole word is the code: one with any upper bit set is past the table.
Old_revision const *old_revision(std::uint32_t rev)
{
  return rev < count_of(old_revisions) ? &old_revisions[rev] : nullptr;
}

Vc_message vc_request(std::uint32_t tag)
{
  Vc_message m{};
  m.size = sizeof m;
  m.tag = tag;
  m.value_size = sizeof m.value;
  return m;
}

void add_ram(std::uint64_t begin, std::uint64_t end)
{
  ram.add(Region(begin, end, ram_name, Region::Ram));
}

const char *permission(std::uint32_t rev, unsigned n)
{
  return bit(rev, n) ? "disallowed" : "allowed";
}

void print_board(std::uint32_t rev)
{
  if (new_style(rev))
    {
      unsigned soc = soc_type(rev);
      Stdio::printf("  Raspberry Pi Model %s, Rev 1.%d, %dMB, SoC %s [%x]\n", board_model_name(rev),
                    board_revision(rev), board_memory_mb(rev),
                    soc < count_of(soc_names) ? soc_names[soc] : "Unknown", rev);
      Stdio::printf("  Warranty %s, OTP reading %s, OTP programming %s, Overvoltage %s\n",
                    bit(rev, 25) ? "voided" : "intact", permission(rev, 29), permission(rev, 30),
                    permission(rev, 31));
      return;
    }
  Old_revision const *old = old_revision(rev);
  unsigned revision = old ? old->revision : 0;
  Stdio::printf("  Raspberry Model 1 %s, Rev %d.%d, %dMB\n", board_model_name(rev), revision >> 4,
                revision & 0xf, board_memory_mb(rev));
}

}

bool Platform_rpi::probe()
{
  return (cpu().read(Sysreg::MIDR_EL1) & midr_part_mask) != midr_cortex_a76;
}

void Platform_rpi::init()
{
  std::uint64_t midr = cpu().read(Sysreg::MIDR_EL1) & midr_part_mask;
  Board_constants const *board = nullptr;
  for (auto const &b : boards)
    if (b.midr == midr)
      board = &b;
  if (!board)
    panic("Unexpected CPU type");

  periph_base = board->periph_base;

  // The kernel drives the same port from this description.
  zq_serial_port_t &serial = options_template.serial;
  serial.clock = board->uart_clock;
  serial.baud = uart_baud;
  serial.irq = board->uart_irq;
  serial.reg_shift = uart_reg_shift;
  serial.access = uart_access;
  Le::store(serial.base, board->uart_base);
  options_template.boot_flags |= ZQ_KOPT_SERIAL | ZQ_KOPT_SERIAL_IRQ;

  Ns16550_uart &uart = _uart.build(std::uint64_t{board->uart_clock}, uart_ier_bits, std::uint8_t{0},
                                   std::uint8_t{0});
  uart.start(device_registers(board->uart_base, uart_reg_shift));
  uart.set_mode(uart_mode_8n1, uart_baud);
  set_console_device(&uart);
}

bool Platform_rpi::vc_property_call(Vc_message *message)
{
  Mmio_register_block *regs = device_registers(periph_base, 0);
  // The firmware reads the message from memory and answers into memory: clean
  // the line before the request, invalidate it after the answer.
  std::uint64_t line = reinterpret_cast<std::uintptr_t>(message);
  std::uint32_t request = static_cast<std::uint32_t>(Phys::addr(message)) | property_channel;

  cpu().dsb_sy();
  cpu().clean_dcache_line(line);
  cpu().dsb_sy();
  regs->write32(mbox1_write, request);
  // Answers to requests that are not ours are dropped.
  std::uint32_t answer;
  do
    {
      cpu().dsb_sy();
      while (regs->read32(mbox0_status) & mbox_empty)
        ;
      answer = regs->read32(mbox0_read);
    }
  while (answer != request);
  cpu().dsb_sy();
  cpu().invalidate_dcache_line(line);
  cpu().dsb_sy();

  return *static_cast<volatile std::uint32_t *>(&message->code) == vc_success;
}

void Platform_rpi::setup_memory_map()
{
  alignas(128) Vc_message memory = vc_request(tag_arm_memory);
  if (!vc_property_call(&memory))
    Stdio::puts("Failed to query VC for RAM info");
  alignas(128) Vc_message board = vc_request(tag_board_revision);
  if (!vc_property_call(&board))
    Stdio::puts("Failed to query VC for board info");

  // The firmware's bank, below 1 GiB; 32-bit arithmetic as the firmware counts.
  std::uint32_t base = memory.value[0];
  std::uint32_t last = base + memory.value[1] - 1;
  add_ram(base, last);

  // What lies above it follows from the board's memory size.
  std::uint32_t rev = board.value[0];
  std::uint64_t high = board_revision(rev) == 4 ? 0x4c000000 : 0x40200000;
  switch (board_memory_mb(rev))
    {
    case 8192:
      add_ram(high, 0xfbffffff);
      add_ram(0x100000000, 0x1ffffffff);
      break;
    case 4096: add_ram(high, 0xfbffffff); break;
    case 2048: add_ram(high, 0x7fffffff); break;
    default: break;
    }

  // Where the firmware parks the secondary processors.
  regions.add(Region(0, 0xfff, ".mpspin", Region::Arch));

  print_board(rev);
}

void Platform_rpi::reboot()
{
  // init stopped at the processor check: the peripheral window is unknown.
  if (!periph_base)
    cpu().halt();

  Mmio_register_block *regs = device_registers(periph_base, 0);
  regs->write32(pm_wdog, pm_password | pm_wdog_ticks);
  std::uint32_t rstc = regs->read32(pm_rstc);
  regs->write32(pm_rstc, (rstc & ~pm_rstc_wrcfg_mask) | pm_password | pm_rstc_full_reset);
  cpu().halt();
}

const char *board_model_name(std::uint32_t rev)
{
  if (new_style(rev))
    return model_type(rev) < count_of(model_names) ? model_names[model_type(rev)] : "Unknown";
  Old_revision const *old = old_revision(rev);
  return old ? old->name : "Unknown";
}

std::uint32_t board_memory_mb(std::uint32_t rev)
{
  if (new_style(rev))
    return memory_code(rev) < 6 ? 256u << memory_code(rev) : 256;
  Old_revision const *old = old_revision(rev);
  return old && old->memory == 2 ? 512 : 256;
}
