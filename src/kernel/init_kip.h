#pragma once
// Finding and filling the kernel info page of each node.

#include <cstdint>
#include "modules/boot_modules.h"
#include "zq-bootstrap/kernel_info.h"
#include "memory/region.h"

struct boot_info_t
{
  std::uint64_t kernel_entry;
  std::uint64_t root_pager_entry;
  std::uint64_t root_task_entry;
};

// Whether the kernel's loaded memory (its segments, where they were reserved
// after any relocation) holds all size bytes from first. When it does not, a
// line says where the kernel's headers pointed (what: "Kernel info page",
// "Kernel options record"): nothing outside the kernel's memory is its to
// give, and the caller's search goes on as one that found nothing there.
bool in_kernel_memory(std::uint64_t first, std::uint64_t size, const char *what);

// The kernel's memory as in_kernel_memory sees it, for the search of the
// kernel's records (kernel/kernel_records.h).
class Kernel_memory;
Kernel_memory const &loaded_kernel_memory();

zq_kernel_info_t *find_kip(Module_ref const &kernel, std::uint64_t offset, unsigned node);
// How many bytes from the info page's start are the kernel's memory, up to a
// page: the version strings are read and written only there.
std::size_t kernel_part_of_page(zq_kernel_info_t const *kip);
// Further's version strings as first's, where the list ends within the
// pages' first size bytes.
void copy_version_strings(zq_kernel_info_t const *first, zq_kernel_info_t *further,
                          std::size_t size);
void init_kip(zq_kernel_info_t *kip, boot_info_t *boot_info, zqutil_zqmod_info *mbi,
              Region_list *ram, Region_list *regions);
