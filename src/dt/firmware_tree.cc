// The firmware's device tree as a module for the root task.
#include "dt/firmware_tree.h"

#include <cstring>
#include "console/stdio.h"
#include "efi/efi.h"
#include "memory/phys.h"

void Fdt_module::fill(zqutil_zqmod *record)
{
  record->start = _dt.address();
  record->end = record->start + _dt.total_size();
}

// U-Boot and EDK2 install the tree they booted with under this GUID.
std::uint64_t efi_configuration_tree()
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

void hand_over_firmware_tree(Internal_module_list &list, Dt &tree, Fdt_module &module)
{
  for (Internal_module_list::Entry const *e = list.first; e; e = e->next)
    if (!std::strcmp(e->cmdline(), module.cmdline()))
      return;
  std::uint64_t const address = efi_configuration_tree();
  if (!address)
    {
      Stdio::printf("  WARNING: -passfdt: the firmware hands over no device tree\n");
      return;
    }
  tree.init(address); // says why when the header fails the check
  if (tree.valid())
    list.push_front(&module);
}
