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

// The text right after an option's name where find_option finds it (at a
// word's start), or nullptr when it is not given.
const char *text_after_option(const char *cmdline, const char *name)
{
  const char *at = find_option(cmdline, name);
  return at ? at + std::strlen(name) : nullptr;
}

void wait_for_key_if_asked(const char *cmdline)
{
  if (!find_option(cmdline, "-wait"))
    return;
  Stdio::puts("\nZq Bootstrapper is waiting for key input to continue...");
  if (console_read_key() == -1)
    Stdio::puts("   ...no key input available.");
  else
    Stdio::puts("    ...going on.");
}

// "-maxmem=" in MiB, decimal only; no digits read as 0.
std::uint64_t ram_size_limit(const char *cmdline)
{
  const char *p = text_after_option(cmdline, "-maxmem=");
  if (!p)
    return Region_list::unlimited;
  std::uint64_t mib = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    mib = mib * 10 + static_cast<std::uint64_t>(*p - '0');
  return mib << 20;
}

// Every well-formed "-mem=size@start" becomes a RAM bank; malformed ones are
// passed over. True when at least one bank was handed to the RAM list.
bool add_command_line_ram(const char *cmdline)
{
  bool added = false;
  const char *from = cmdline;
  // Each search starts right behind the previous "-mem=", which counts as
  // the start of a word.
  while (const char *opt = find_option(from, "-mem="))
    {
      from = opt + std::strlen("-mem=");
      std::uint64_t size, start;
      const char *p;
      if (!parse_size(from, &size, &p) || size == 0 || *p != '@')
        continue;
      if (!parse_size(p + 1, &start, &p))
        continue;
      ram.add(Region::start_size(start, size, ".ram", Region::Ram));
      added = true;
    }
  return added;
}

void read_module_address(Boot_state &state)
{
  if (const char *p = text_after_option(state.cmdline, "-modaddr"))
    {
      // One separator character follows the name, whatever it is.
      std::uint64_t addr = *p ? read_c_number(p + 1, nullptr) : 0;
      if (addr == ~0ull)
        panic("Bogus '-modaddr 0x%lx' parameter\n", static_cast<unsigned long>(addr));
      state.mod_addr = addr;
    }
  state.mod_addr = round_up_to_page(state.mod_addr);
}

void read_preset_option(Boot_state &state)
{
  const char *p = text_after_option(state.cmdline, "-presetmem=");
  state.preset = p != nullptr;
  state.preset_byte = p ? static_cast<std::uint8_t>(read_c_number(p, nullptr)) : 0;
}

}

void memory_steps(Boot_state &state)
{
  const char *cmdline = state.cmdline;

  // Before anything is printed, so that "-wait" and the banner stay silent too.
  if (find_option(cmdline, "-noserial"))
    {
      set_console_device(nullptr);
      options_template.boot_flags |= ZQ_KOPT_NOSERIAL;
    }

  wait_for_key_if_asked(cmdline);

  Stdio::puts("\nZq Bootstrapper");
  Stdio::puts(build_line);

  plat->add_internal_modules(state.internals);
  bool const pass_tree = find_option(cmdline, "-passfdt");
  if (pass_tree)
    hand_over_firmware_tree(state.internals, state.firmware_tree, state.firmware_tree_module);

  regions.init(regions_storage, regions_list_capacity, "regions");
  ram.init(ram_storage, ram_list_capacity, "RAM", ram_size_limit(cmdline));

  // Command-line RAM replaces the board's completely.
  if (!add_command_line_ram(cmdline))
    plat->setup_memory_map();
  ram.print_ram_summary(true);
  plat->post_memory_setup();
  // A tree handed over must survive module placement, as the Pi 5's does.
  if (pass_tree)
    state.firmware_tree.keep_tree();

  // The firmware loaded the image, module area included, where it lies: a
  // reservation the tree's header made there is no firmware's memory now.
  regions.cut_out_named(
    Region(plat->to_phys(Image::start()), plat->to_phys(Image::loaded_end()) - 1),
    memreserve_region_name);
  regions.add(bootstrap_region());
  plat->reserve_cpu_boot();
  plat->modules().reserve_image_regions();
  // After the spin page and the image's regions, which it leaves alone.
  if (find_option(cmdline, "-reservefw"))
    reserve_firmware_memory(
      Region(plat->to_phys(Image::start()), plat->to_phys(Image::loaded_end()) - 1));

  read_module_address(state);
  read_preset_option(state);
}
