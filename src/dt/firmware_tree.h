#pragma once
// The device tree the UEFI firmware booted with, as the ".fdt" module of the
// module list. The Raspberry Pi 5 board always hands it to the root task
// (the board learns its RAM from it); with "-passfdt" the Pi 3 and 4 hand it
// over too, so that a root task finds its devices the same way on all boards.

#include <cstdint>
#include "modules/boot_modules.h"
#include "dt/dt.h"

// The tree as a module: its record covers the whole tree.
class Fdt_module : public Internal_module_list::Entry
{
public:
  explicit Fdt_module(Dt const &dt) : Entry(".fdt"), _dt(dt) {}
  void fill(zqutil_zqmod *record) override;

private:
  Dt const &_dt;
};

// The address of the tree the firmware installed as a configuration table,
// 0 when there is none.
std::uint64_t efi_configuration_tree();

// "-passfdt", step 5: the firmware's tree into `tree` and, when its header
// passes the check, `module` to the front of the list. A list that holds a
// ".fdt" module already (the Pi 5's) stays as it is; without a tree a
// warning says that none is handed over.
void hand_over_firmware_tree(Internal_module_list &list, Dt &tree, Fdt_module &module);
