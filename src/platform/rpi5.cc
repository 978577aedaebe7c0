#include "platform/rpi5.h"
#include "ARCH-arm64/cpu.h"
#include "console/console.h"

namespace {

// The debug UART's interrupt on the C0 stepping, where the tree names none
// (setup_kernel_options).
constexpr std::uint16_t uart_irq = 153;
constexpr std::uint8_t uart_access = 2;
// The description carries no clock: the driver leaves the baud rate as the
// firmware set it.
constexpr std::uint32_t uart_clock = 0;

}

bool Platform_rpi5::probe()
{
  return (cpu().read(Sysreg::MIDR_EL1) & midr_part_mask) == midr_cortex_a76;
}

void Platform_rpi5::init()
{
  // The kernel drives the same port from this description.
  zq_serial_port_t &serial = options_template.serial;
  serial.irq = uart_irq;
  serial.access = uart_access;
  Le::store(serial.base, uart_base);
  options_template.boot_flags |= ZQ_KOPT_SERIAL | ZQ_KOPT_SERIAL_IRQ;

  Pl011_uart &uart = _uart.build(uart_clock);
  uart.start(device_registers(uart_base, 0));
  set_console_device(&uart);
}

void Platform_rpi5::setup_memory_map()
{
  dt.require();
  dt.add_dt_memory();
}

// A firmware that returns from the reset leaves the caller to spin.
void Platform_rpi5::reboot() { psci_system_reset(); }
