// Steps 17 to 32 of the boot driver: scan the kernel, root pagers and root
// tasks so their segments are reserved, place the modules and build the
// module list, load the images, fill every node's kernel info page and kernel
// options, optionally preset free RAM, release the bootstrapper's own region
// and enter the kernel.
#include <cstring>
#include "console/panic.h"
#include "console/stdio.h"
#include "modules/elf.h"
#include "memory/firmware_memory.h"
#include "kernel/init_kip.h"
#include "options/options.h"
#include "memory/phys.h"
#include "platform/platform.h"
#include "memory/region.h"
#include "boot/startup.h"

namespace {

constexpr const char *startup_source = "pkg/bootstrap/server/src/startup";
constexpr const char *startup_signature = "void startup(const char*)";

// The per-node offsets live on the stack; no board of this system has more
// than one node, and a kernel info page names its node in one byte.
constexpr unsigned max_nodes = 256;

// A kernel that must move is placed on a 2 MiB boundary at least.
constexpr std::uint64_t kernel_min_align = 0x200000;

constexpr int kind_kernel = Mod_info::Kernel;
constexpr int kind_root_pager = Mod_info::Root_pager;
constexpr int kind_root_task = Mod_info::Root_task;

// The entry of a node's root pager or root task, 0 with a warning when the node has none.
std::uint64_t load_node_module(Boot_modules_image_mode &mods, int kind, unsigned node,
                               std::uint64_t offset)
{
  bool const pager = kind == kind_root_pager;
  short const index = mods.find_module_for_node(kind, node);
  if (index < 0)
    {
      Stdio::printf(pager ? "  WARNING: No anchor module for node %d -- setup might not boot!\n"
                          : "  WARNING: No roottask module for node %d -- setup might not boot!\n",
                    static_cast<int>(node));
      return 0;
    }
  return load_elf_module(mods.module_at(index), pager ? "[ANCHOR]" : "[ROOTTASK]", offset);
}

void scan_node_module(Boot_modules_image_mode &mods, int kind, unsigned node, Region::Type type,
                      std::uint64_t *offset)
{
  short const index = mods.find_module_for_node(kind, node);
  if (index >= 0)
    scan_elf_module(mods.module_at(index), type, offset, node, 0);
}

// [first, last] is covered by no region; preset what of it the firmware reports free.
void preset_uncovered(std::uint64_t first, std::uint64_t last, std::uint8_t byte)
{
  Firmware_memory &firmware = firmware_memory();
  std::uint64_t free_first, free_last;
  while (firmware.next_free(first, &free_first, &free_last) && free_first <= last)
    {
      verbose_memset(free_first, free_last < last ? free_last : last, byte);
      if (free_last >= last)
        return;
      first = free_last + 1;
    }
}

}

void verbose_memset(unsigned long first, unsigned long last, std::uint8_t byte)
{
  check(first <= last, "begin <= end",
        Assert_site{startup_source, __LINE__,
                    "void verbose_memset(long unsigned int, long unsigned int, zq_uint8_t)"});
  Stdio::printf("Presetting memory %16lx - %16lx to '0x%x'\n", first, last, unsigned(byte));
  std::uint64_t const size = last - first + 1;
  std::memset(Phys::ptr(first, size), byte, size);
}

void preset_free_ram(std::uint8_t byte)
{
  for (Region const &bank : ram)
    regions.for_each_uncovered(bank, [byte](std::uint64_t first, std::uint64_t last) {
      preset_uncovered(first, last, byte);
    });
}

void loading_steps(Boot_state &state)
{
  Boot_modules_image_mode &mods = plat->modules();

  // 17, 18: the kernel, looked up for node 0 whatever the first node is.
  short const kernel_index = mods.find_module_for_node(kind_kernel, 0);
  unsigned const first_node = plat->first_node();
  unsigned const nodes = plat->num_nodes();
  std::uint64_t root_pager_offsets[max_nodes] = {};
  std::uint64_t root_task_offsets[max_nodes] = {};
  if (kernel_index < 0)
    panic("No kernel module available");
  if (nodes > max_nodes)
    panic("Too many nodes: %u, at most %u supported", nodes, max_nodes);
  std::uint64_t kernel_offset = 0;
  scan_elf_module(mods.module_at(kernel_index), Region::Kern, &kernel_offset, first_node,
                  kernel_min_align);

  // 19: each node's root pager and root task, where it has them.
  for (unsigned i = 0; i < nodes; ++i)
    {
      scan_node_module(mods, kind_root_pager, first_node + i, Region::Anchor,
                       &root_pager_offsets[i]);
      scan_node_module(mods, kind_root_task, first_node + i, Region::Root, &root_task_offsets[i]);
    }

  // 20-22: every module moves to its final place; the block lists them.
  zqutil_zqmod_info *mbi = mods.construct_mbi(state.mod_addr, state.internals);
  check(!module_list_room(mbi->mods_count), Status_words(Boot_status::Module_list_full).text,
        Assert_site{startup_source, __LINE__, startup_signature});
  check(plat->current_node() == first_node, "plat->current_node() == first_node",
        Assert_site{startup_source, __LINE__, startup_signature});

  // 23: record 0 is the kernel's, images list it first.
  const char *const kernel_cmdline
    = Phys::ptr<const char>(Phys::ptr<zqutil_zqmod>(mbi->mods_addr)->cmdline);

  // 24-26: the kernel is loaded before its first info page is looked for.
  regions.merge_adjacent();
  boot_info_t boot_info{};
  boot_info.kernel_entry = load_elf_module(mods.module_at(kernel_index), "[KERNEL]", kernel_offset);
  zq_kernel_info_t *const first_kip
    = find_kip(mods.module_at(kernel_index), kernel_offset, first_node);
  if (!first_kip)
    panic("%s", Status_words(Boot_status::Kip_not_in_segment).text);

  // 27: each node's pages; a later node without a page of its own is passed over.
  for (unsigned i = 0; i < nodes; ++i)
    {
      unsigned const node = first_node + i;
      zq_kernel_info_t *kip = first_kip;
      if (i > 0)
        {
          kip = find_kip(mods.module_at(kernel_index), kernel_offset, node);
          if (!kip)
            continue;
          if (kip != first_kip)
            {
              std::size_t const first_part = kernel_part_of_page(first_kip);
              std::size_t const part = kernel_part_of_page(kip);
              copy_version_strings(first_kip, kip, first_part < part ? first_part : part);
            }
        }
      plat->setup_kernel_config(kip);
      boot_info.root_pager_entry
        = load_node_module(mods, kind_root_pager, node, root_pager_offsets[i]);
      boot_info.root_task_entry
        = load_node_module(mods, kind_root_task, node, root_task_offsets[i]);
      plat->finish_node_kip(kip);

      zq_kernel_options_t *options
        = find_kernel_options(mods.module_at(kernel_index), kernel_offset, kip, node);
      parse_kernel_options(kernel_cmdline, options);
      apply_options_template(options);
      fill_feature_placeholders(kernel_cmdline, kip, kernel_part_of_page(kip));
      init_kip(kip, &boot_info, mbi, &ram, &regions);
      plat->setup_kernel_options(options);
    }

  // 28-30: preset, release the bootstrapper's own region, show the final list.
  if (state.preset)
    preset_free_ram(state.preset_byte);
  regions.cut_out(bootstrap_region());
  regions.merge_adjacent();
  regions.print_all();

  // 31, 32: the starting line, then the kernel.
  Stdio::printf("  Starting kernel ");
  print_name_tail(kernel_cmdline, "[KERNEL]");
  Stdio::printf(" at %08lx\n", static_cast<unsigned long>(boot_info.kernel_entry));
  plat->boot_kernel(boot_info.kernel_entry);
  __builtin_unreachable(); // the compiler does not see [[noreturn]] through the virtual call
}
