#pragma once
// A board for tests of the module steps (ELF loading, module placement, the
// module information block): simulated RAM, a platform whose reset throws,
// both region lists over fresh storage, the console captured, and a packed
// module area placed into the simulated RAM and found by init_modules_infos,
// the way the firmware and the start-up sequence leave it.

#include <cstdint>
#include <string>
#include <vector>
#include "ARCH-arm64/platform_arm.h"
#include "sim/board_events.h"
#include "modules/boot_modules.h"
#include "test/support/console_capture.h"
#include "formats/module_image.h"
#include "hostlib/packer.h"
#include "sim/sim_memory.h"

// Its reboot throws Board_reset: the end of every failed boot.
class Test_platform : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override {}
  void setup_memory_map() override {}
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override { return true; }
  void reboot() override { throw Board_reset{}; }
};

struct Module_rig
{
  static constexpr std::uint64_t default_image_start = 0x3000000;
  static constexpr std::uint64_t bootstrap_size = 0x10000;

  Module_rig(); // RAM [0, 1 GiB), empty lists, `plat` set
  ~Module_rig();

  // Packs the modules behind a bootstrapper of bootstrap_size bytes at
  // image_start and runs init_modules_infos over it. With `reserve` the
  // image's regions follow (reserve_image).
  void pack(Pack_input const &input, bool reserve = true,
            std::uint64_t image_start = default_image_start);

  // The ".bootstrap" region and reserve_image_regions, as in the boot.
  void reserve_image();

  // Moves module `index`'s contents to `address` and points its entry there
  // (before reserve_image_regions), for layouts the packer does not make.
  void put_module_at(unsigned index, std::uint64_t address);

  Module_ref module(unsigned index) const { return board.module_at(index); }
  std::uint64_t image_start = 0;

  Console_capture console;
  Sim_memory memory{1ull << 32};
  Test_platform board;
  Image_info_record record;
};

// Entry `index` in place, for tests that damage or move it (the packer's
// entries are 8-byte aligned).
inline Mod_info *entry_in_place(unsigned index)
{
  return Phys::ptr<Mod_info>(mod_entry_address(index));
}

// A module of the given kind and contents; its command line is "<name> args".
Module_spec module_spec(unsigned kind, std::string const &name, std::vector<std::uint8_t> contents);

// The regions-list entries, one "[begin, end] type sub name" line each.
std::string describe_regions();
