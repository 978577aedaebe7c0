// The Raspberry Pi 5's device tree: where the firmware left it, the tree as a
// module for the root task, and the secondary processors' release address.
#include "platform/rpi5.h"

#include <cstring>

#include "efi/efi.h"
#include "phys.h"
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
void Platform_rpi5::post_memory_setup()
{
  if (dt.valid() && !regions.first_containing(dt.tree_region()))
    dt.reserve_tree();
}

void Platform_rpi5::Fdt_module::fill(zqutil_zqmod *record)
{
  record->start = _dt.address();
  record->end = record->start + _dt.total_size();
}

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
std::uint64_t Platform_rpi5::fdt_address()
{
  EFI_SYSTEM_TABLE const *st = efi_environment.system_table;
  if (!st)
    return 0;

  static const EFI_GUID dtb_table_guid = EFI_DTB_TABLE_GUID;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    {
      EFI_CONFIGURATION_TABLE const &entry = st->ConfigurationTable[i];
      if (!std::memcmp(&entry.VendorGuid, &dtb_table_guid, sizeof dtb_table_guid))
        return Phys::addr(entry.VendorTable);
    }
  return 0;
}
