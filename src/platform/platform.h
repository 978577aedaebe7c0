#pragma once
// The board interface. Everything that differs between boards sits behind
// it; the rest of the system reaches the selected board through `plat`.
// Operations are declared in the order of the dispatch table.

#include <cstdint>
#include "modules/boot_modules.h"
#include "zq-bootstrap/kernel_info.h"

class Platform
{
public:
  virtual ~Platform() = default;
  virtual void init() = 0;
  virtual void setup_memory_map() = 0;
  virtual void post_memory_setup() {}
  virtual Boot_modules_image_mode &modules() = 0;
  virtual bool probe() = 0;
  virtual std::uint64_t to_phys(std::uint64_t addr) { return addr; }
  virtual std::uint64_t to_virt(std::uint64_t phys) { return phys; }
  virtual std::uint32_t num_nodes() const { return 1; }
  virtual std::uint32_t first_node() const { return 0; }
  virtual std::uint32_t current_node() const { return 0; }
  virtual void reboot(); // default: spin for good
  virtual void add_internal_modules(Internal_module_list &) {}
  virtual void finish_node_kip(zq_kernel_info_t *) {}
  virtual void setup_kernel_config(zq_kernel_info_t *kip) = 0;
  virtual void setup_kernel_options(zq_kernel_options_t *record) = 0;
  virtual void reserve_cpu_boot() = 0;
  [[noreturn]] virtual void boot_kernel(std::uint64_t entry) = 0;
  virtual std::uint32_t unused_slot_19() { return 0; } // no caller in this system
};

// The selected board; null until probing succeeds.
extern Platform *plat;

// The boards in probing order, and how many there are.
extern Platform *const platform_list[];
extern const unsigned platform_list_size;

// Asks each listed board in turn; the first that fits becomes `plat` and is
// initialised. Halts with "No platform found, hangup." when none fits.
void probe_platforms(Platform *const *list, unsigned count);
