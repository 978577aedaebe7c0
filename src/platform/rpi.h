#pragma once
// Raspberry Pi 3 and 4 (BCM2837, BCM2711).

#include "ARCH-arm64/platform_arm.h"
#include "platform/built_once.h"
#include "uart/ns16550.h"

// One property-interface message of the VideoCore mailbox: one tag, two value
// words. The firmware takes the address with the channel in its low four bits,
// so a message is at least 16-byte aligned; callers align it to a cache line
// of its own, since the exchange cleans and invalidates just one line.
struct alignas(16) Vc_message
{
  std::uint32_t size; // 32
  std::uint32_t code; // 0 request, 0x80000000 success
  std::uint32_t tag;
  std::uint32_t value_size; // 8
  std::uint32_t req_resp;   // 0
  std::uint32_t value[2];
  std::uint32_t end_tag; // 0
};
static_assert(sizeof(Vc_message) == 32);

class Platform_rpi : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override;
  void setup_memory_map() override;
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override;
  void reboot() override;

  // Hands the message to the firmware and waits for its answer; true when
  // the firmware reports success.
  bool vc_property_call(Vc_message *message);
  std::uint64_t periph_base = 0; // 0 until init has recognised the processor

private:
  // The console from init on, and the port the kernel takes over.
  Built_once<Ns16550_uart> _uart;
};

const char *board_model_name(std::uint32_t revision);
std::uint32_t board_memory_mb(std::uint32_t revision);
