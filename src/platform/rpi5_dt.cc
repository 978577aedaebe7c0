// The Raspberry Pi 5's device tree: where the firmware left it, the tree as a
// module for the root task, and the secondary processors' release address.
#include "platform/rpi5.h"

#include "memory/region.h"

extern "C" {
#include <libfdt.h>
}

namespace {

// GIC interrupt numbers: shared peripheral interrupts follow the 16
// software-generated and 16 private ones.
constexpr std::uint32_t gic_spi = 0;
constexpr std::uint32_t first_spi = 32;
constexpr std::uint32_t spi_count = 988;

// The node an interrupt of `node` goes to: the "interrupt-parent" of the
// node or of the nearest node above it; negative: none.
int interrupt_parent(const void *fdt, int node)
{
  for (int n = node; n >= 0; n = n ? fdt_parent_offset(fdt, n) : -1)
    {
      int len = 0;
      auto phandle = static_cast<const fdt32_t *>(fdt_getprop(fdt, n, "interrupt-parent", &len));
      if (phandle && len == sizeof *phandle)
        return fdt_node_offset_by_phandle(fdt, fdt32_to_cpu(*phandle));
    }
  return -1;
}

}

void Platform_rpi5::add_internal_modules(Internal_module_list &list)
{
  dt.init(fdt_address());
  if (dt.valid())
    list.push_front(&fdt_module);
}

// The tree goes to the root task as the ".fdt" module, so it must survive
// module placement. setup_memory_map reserves it with the rest of what the
// tree describes; when the command line gave the RAM that step did not run,
// and the tree alone is reserved here.
void Platform_rpi5::post_memory_setup() { dt.keep_tree(); }

// The SoC's steppings give the debug UART different interrupts (C0: SPI
// 121, D0: SPI 120), and the firmware hands over its stepping's tree: an
// enabled PL011 at the console's address whose one interrupt is a GIC
// shared peripheral interrupt names it.
std::uint16_t Platform_rpi5::uart_irq_from_tree() const
{
  const void *fdt = dt.fdt();
  for (int n = fdt_node_offset_by_compatible(fdt, -1, "arm,pl011"); n >= 0;
       n = fdt_node_offset_by_compatible(fdt, n, "arm,pl011"))
    {
      Dt::Node const node(fdt, n);
      Dt::Node const bus = node.parent();
      Dt::Array_prop<2> reg;
      std::uint64_t address = 0;
      if (!node.is_enabled() || !node.reg_prop(bus, &reg)
          || !bus.reg_address(reg, 0, &address, nullptr) || address != uart_base)
        continue;
      Dt::Node const gic(fdt, interrupt_parent(fdt, n));
      std::uint32_t controller_cells = 0, cells = 0;
      const std::uint32_t *interrupt_cells = gic.is_valid()
                                               ? gic.cells_prop("#interrupt-cells", &controller_cells)
                                               : nullptr;
      const std::uint32_t *interrupts = node.cells_prop("interrupts", &cells);
      if (!interrupt_cells || controller_cells != 1 || Dt::read_cells(interrupt_cells, 1) != 3
          || !gic.has_string("compatible", "arm,gic-400") || !interrupts || cells != 3
          || Dt::read_cells(interrupts, 1) != gic_spi)
        return 0;
      unsigned long long spi = Dt::read_cells(interrupts + 1, 1);
      return spi < spi_count ? static_cast<std::uint16_t>(first_spi + spi) : 0;
    }
  return 0;
}

void Platform_rpi5::setup_kernel_options(zq_kernel_options_t *record)
{
  if (dt.valid())
    {
      if (std::uint16_t irq = uart_irq_from_tree())
        record->serial.irq = irq;
      std::uint64_t release = dt.find_cpu_release_address();
      if (release != Dt::no_release_address)
        {
          store_release_address(record, release);
          return;
        }
    }
  Platform_arm::setup_kernel_options(record);
}

// The UEFI firmwares of this board (U-Boot's and EDK2's) install the tree
// they booted with as a configuration table.
std::uint64_t Platform_rpi5::fdt_address() { return efi_configuration_tree(); }
