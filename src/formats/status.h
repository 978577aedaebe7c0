#pragma once
// What a reader of the boot found wrong, and where: the one status that the
// readers of the PE headers, the module information and the ELF files
// return, as do the boot's rules that the image builder's check shares (the
// kernel's records, the RAM of the command line, the room of the lists). The
// boot's step drivers stop on a status with its words; the tools report the
// same words. Depends on nothing, like the readers.

#include <cstddef>
#include <cstdint>

struct Boot_status
{
  enum Code : unsigned char
  {
    Ok,

    // The PE32+ headers (formats/pe.h).
    Pe_no_mz_header,
    Pe_cut_short,
    Pe_no_signature,
    Pe_not_aarch64,
    Pe_not_pe32_plus,
    Pe_no_sections,
    Pe_certificates_past_file,
    Pe_section_past_file,
    Pe_section_off_file_alignment,

    // The image info record (formats/module_image.h): no builder processed
    // the image; the module information header off 8 bytes (the words are
    // the boot's assertion's expression).
    Image_unprocessed,
    Header_misaligned,

    // A part of the module information outside the module area
    // (formats/module_image.h); with a module when the part is one module's.
    Header_outside,
    Entry_table_outside,
    Command_line_outside,
    Name_outside,
    Compressed_digest_outside,
    Digest_outside,
    Contents_outside,
    Attributes_outside,

    // An ELF file (formats/elf.h).
    Elf_no_executable,
    Elf_wrong_architecture,
    Elf_headers_outside,
    Elf_segment_outside,
    Elf_file_above_memory,
    Elf_segment_wraps,

    // The kernel's records (kernel/kernel_records.h): each stops the boot in
    // these words. The info page's program header points at no page for the
    // node, or (with the address) outside the kernel's memory first.
    Kip_not_in_segment,
    Kip_segment_leaves_kernel,
    Kip_no_magic_page,
    Kip_version,
    Kip_descriptors_in_fixed_part, // the words are the assertion's expression
    Kopt_not_in_segment,
    Kopt_segment_leaves_kernel,
    Kopt_missing, // at the address: outside the kernel's memory, or no magic
    Kopt_version, // the boot adds the version it found and the one it needs

    // The bootstrapper's command line (options/options.h): "-modaddr" reads
    // as all ones (the address).
    Modaddr_bogus,

    // The room of the boot's lists: the regions list or the RAM list is full,
    // the module placement sorts no more modules, the module list holds no
    // more records (the words are the assertion's expression).
    Region_overflow,
    Module_sorter_full,
    Module_list_full,

    // The nodes rule (modules/boot_modules.h) refuses an item of a module's
    // "nodes" value.
    Nodes_item_invalid,

    // The boot's steps over the regions: a new region lies on a taken one;
    // an ELF segment is to be loaded outside the RAM.
    Region_overlap,
    Segment_outside_ram,
  };

  static constexpr unsigned no_module = ~0u;

  Code code = Ok;
  unsigned module = no_module; // the module the status is about, if any
  std::uint64_t address = 0;   // where the part it is about begins

  Boot_status() = default;
  Boot_status(Code c, unsigned m = no_module, std::uint64_t a = 0) : code(c), module(m), address(a)
  {}

  // True when something is wrong.
  explicit operator bool() const { return code != Ok; }
};

// The status in words ("name of module 1 outside the module area", "wrong ELF
// architecture", "No KIP found!"), NUL-terminated in `out` (cut short to `size`); returns out.
const char *describe(Boot_status const &status, char *out, std::size_t size);

// The words of a status in a buffer of their own, for a message that quotes
// them: panic("...(%s)", Status_words(status).text).
struct Status_words
{
  char text[96];
  explicit Status_words(Boot_status const &status) { describe(status, text, sizeof text); }
};
