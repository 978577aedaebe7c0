// The Raspberry Pi 5's device tree: where the firmware left it, the tree as a
// module for the root task, and the secondary processors' release address.
#include "platform/rpi5.h"

#include "region.h"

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

void Platform_rpi5::setup_kernel_options(zq_kernel_options_t *record)
{
  if (dt.valid())
    {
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
