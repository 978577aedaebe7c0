#pragma once
// Scanning and loading the kernel, root pager and root task ELF images: the
// boot's steps over the files that formats/elf.h reads.

#include <cstdint>
#include "formats/elf.h"
#include "memory/region.h"
#include "modules/boot_modules.h"

// Reads the module's file where it lies.
Boot_status read_elf(Module_ref const &module, Elf_file *elf);

// Reserves the image's segments as regions of `type`. An image that must move
// (its "reloc" attribute, or segments off RAM or on taken memory) and can (a
// dynamic segment) is placed in free RAM of `node`, aligned to its largest
// segment alignment but at least to min_align; *offset is how far it moved.
void scan_elf_module(Module_ref const &module, Region::Type type, std::uint64_t *offset,
                     unsigned node, std::uint64_t min_align);
// Copies the segments, shifted by offset, names their regions after the
// module and releases the file's memory. Returns the shifted entry address.
std::uint64_t load_elf_module(Module_ref const &module, const char *fallback, std::uint64_t offset);
// The first region of the regions list that r would lie on; module contents
// (".Module") and Boot regions of sub-type 5 do not count.
Region *first_collision(Region const &r);
