#pragma once
// Raspberry Pi 5 (BCM2712).

#include "ARCH-arm64/platform_arm.h"
#include "dt/dt.h"
#include "dt/firmware_tree.h"
#include "platform/built_once.h"
#include "uart/pl011.h"

class Platform_rpi5 : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override;
  void setup_memory_map() override;
  void post_memory_setup() override;
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override;
  void reboot() override;
  void add_internal_modules(Internal_module_list &list) override;
  void setup_kernel_options(zq_kernel_options_t *record) override;
  virtual std::uint64_t fdt_address();

  // The debug UART, the board's console.
  static constexpr std::uint64_t uart_base = 0x107d001000;

  Dt dt;
  Fdt_module fdt_module{dt};

private:
  // The debug UART's interrupt as the tree describes it; 0: it does not.
  std::uint16_t uart_irq_from_tree() const;

  // The console from init on, and the port the kernel takes over.
  Built_once<Pl011_uart> _uart;
};
