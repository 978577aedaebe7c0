/*
 * Declares the steps that find a node's kernel info page, carry version strings from a first page
 * to a further one, and fill a page from entry addresses and region lists.
 */
#pragma once
// Finding and filling the kernel info page of each node.

#include <cstdint>
#include "boot_modules.h"
#include "zq-bootstrap/kernel_info.h"
#include "region.h"

struct boot_info_t
{
  std::uint64_t kernel_entry;
  std::uint64_t root_pager_entry;
  std::uint64_t root_task_entry;
};

zq_kernel_info_t *find_kip(Module_ref const &kernel, std::uint64_t offset, unsigned node);
void copy_version_strings(zq_kernel_info_t const *first, zq_kernel_info_t *further);
void init_kip(zq_kernel_info_t *kip, boot_info_t *boot_info, zqutil_zqmod_info *mbi,
              Region_list *ram, Region_list *regions);
