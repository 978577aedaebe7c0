// The boot driver and the first half of its steps: console, banner, what RAM
// exists, what in it is already taken, and the options that steer placement.
#include "boot/startup.h"

#include <cstring>
#include "boot/build_info.h"
#include "console/console.h"
#include "console/panic.h"
#include "console/stdio.h"
#include "memory/firmware_memory.h"
#include "modules/image.h"
#include "options/options.h"
#include "platform/platform.h"
#include "memory/region.h"

void startup(const char *cmdline)
{
  Boot_state state;
  if (cmdline)
    state.cmdline = cmdline;
  memory_steps(state);
  loading_steps(state);
}

Region bootstrap_region()
{
  return Region(plat->to_phys(Image::start()), plat->to_phys(Image::end()) - 1, ".bootstrap",
                Region::Boot);
}

namespace {

void wait_for_key()
{
  Stdio::puts("\nZq Bootstrapper is waiting for key input to continue...");
  if (console_read_key() == -1)
    Stdio::puts("   ...no key input available.");
  else
    Stdio::puts("    ...going on.");
}

// Every well-formed "-mem=size@start" becomes a RAM bank; malformed ones are
// passed over.
void add_command_line_ram(const char *cmdline)
{
  Ram_bank bank;
  for (const char *from = cmdline; next_ram_bank(&from, &bank);)
    ram.add(Region::start_size(bank.start, bank.size, ".ram", Region::Ram));
}

}

void memory_steps(Boot_state &state)
{
  Boot_options const options = read_boot_options(state.cmdline);

  // Before anything is printed, so that "-wait" and the banner stay silent too.
  if (options.noserial)
    {
      set_console_device(nullptr);
      options_template.boot_flags |= ZQ_KOPT_NOSERIAL;
    }

  if (options.wait)
    wait_for_key();

  Stdio::puts("\nZq Bootstrapper");
  Stdio::puts(build_line);

  plat->add_internal_modules(state.internals);
  if (options.passfdt)
    hand_over_firmware_tree(state.internals, state.firmware_tree, state.firmware_tree_module);

  regions.init(regions_storage, regions_list_capacity, "regions");
  ram.init(ram_storage, ram_list_capacity, "RAM", options.ram_size_limit);

  // Command-line RAM replaces the board's completely.
  if (options.ram_given)
    add_command_line_ram(options.cmdline);
  else
    plat->setup_memory_map();
  ram.print_ram_summary(true);
  plat->post_memory_setup();
  // A tree handed over must survive module placement, as the Pi 5's does.
  if (options.passfdt)
    state.firmware_tree.keep_tree();

  // The firmware loaded the image, module area included, where it lies: a
  // reservation the tree's header made there is no firmware's memory now.
  Region const loaded_image(plat->to_phys(Image::start()), plat->to_phys(Image::loaded_end()) - 1);
  regions.cut_out_named(loaded_image, memreserve_region_name);
  regions.add(bootstrap_region());
  plat->reserve_cpu_boot();
  plat->modules().reserve_image_regions();
  // After the spin page and the image's regions, which it leaves alone.
  if (options.reservefw)
    reserve_firmware_memory(loaded_image);

  if (options.mod_addr_given)
    {
      if (options.mod_addr_status)
        panic("%s\n", Status_words(options.mod_addr_status).text);
      state.mod_addr = options.mod_addr;
    }
  state.mod_addr = round_up_to_page(state.mod_addr);
  state.preset = options.preset;
  state.preset_byte = options.preset_byte;
}
