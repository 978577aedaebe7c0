// The words of every status of the boot's readers.
#include "formats/status.h"

namespace {

// Appends text to a bounded buffer, always NUL-terminated.
struct Text
{
  char *out;
  std::size_t size;
  // Counts the characters stored, without the NUL; the next put starts at this index and
  // overwrites that NUL, so successive pieces join into one string.
  std::size_t len = 0;

  // Once the buffer is full, further characters are dropped. The test adds 1 to len instead of
  // subtracting from size, so a size of 0 cannot wrap. With size 4, "name" leaves "nam" and the
  // NUL.
  void put(const char *s)
  {
    for (; *s; ++s)
      if (len + 1 < size)
        out[len++] = *s;
    // A zero-sized buffer has no byte even for the NUL, so nothing is written.
    if (size)
      out[len] = 0;
  }

  // n's digits in base 10 or 16, lower case.
  void put(std::uint64_t n, unsigned base)
  {
    // The largest 64-bit value has 20 decimal digits, and one more byte holds the NUL; base 16
    // needs only 16 digits.
    char digits[21];
    unsigned i = sizeof digits - 1;
    digits[i] = 0;
    // Remainders come lowest digit first, so the array fills from its end: 26 in base 16 stores
    // 'a', then '1', giving "1a". Testing after the body makes 0 print as "0".
    do
      digits[--i] = "0123456789abcdef"[n % base];
    while (n /= base);
    put(digits + i);
  }
};

// The part of the module information a code names; nullptr for the codes
// of the other readers.
const char *module_info_part(Boot_status::Code code)
{
  switch (code)
    {
    case Boot_status::Header_outside: return "module information header";
    case Boot_status::Entry_table_outside: return "module entry table";
    case Boot_status::Command_line_outside: return "command line";
    case Boot_status::Name_outside: return "name";
    case Boot_status::Compressed_digest_outside: return "compressed digest";
    case Boot_status::Digest_outside: return "digest";
    case Boot_status::Contents_outside: return "contents";
    case Boot_status::Attributes_outside: return "attributes";
    // The nullptr sends describe on to its other branches. A new code for a module information
    // part needs a case here, or it ends as "unknown error".
    default: return nullptr;
    }
}

const char *words(Boot_status::Code code)
{
  switch (code)
    {
    case Boot_status::Ok: return "no error";
    case Boot_status::Pe_no_mz_header: return "not a PE file: no MZ header";
    case Boot_status::Pe_cut_short: return "not a PE file: headers cut short";
    case Boot_status::Pe_no_signature: return "not a PE file: no PE signature";
    case Boot_status::Pe_not_aarch64: return "not an AArch64 image";
    case Boot_status::Pe_not_pe32_plus: return "not a PE32+ image";
    case Boot_status::Pe_no_sections: return "PE image without sections";
    case Boot_status::Pe_certificates_past_file:
      return "the certificate table runs past the end of the file";
    // This text and the next have no subject; a message quoting them has to name the section
    // itself.
    case Boot_status::Pe_section_past_file: return "runs past the end of the file";
    case Boot_status::Pe_section_off_file_alignment:
      return "has its raw data off the file alignment";
    case Boot_status::Image_unprocessed: return "bootstrap ELF file post-processing did not run";
    case Boot_status::Header_misaligned:
      return "(reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0";
    case Boot_status::Elf_no_executable: return "no ELF executable";
    case Boot_status::Elf_wrong_architecture: return "wrong ELF architecture";
    case Boot_status::Elf_headers_outside: return "program headers outside the file";
    case Boot_status::Elf_segment_outside: return "segment outside the file";
    case Boot_status::Elf_file_above_memory: return "file size above memory size";
    case Boot_status::Elf_segment_wraps: return "segment wraps the address space";
    // Both codes stop the boot in the same words; only the code tells a missing node from a page
    // outside the kernel's memory.
    case Boot_status::Kip_not_in_segment:
    case Boot_status::Kip_segment_leaves_kernel: return "No KIP found!";
    case Boot_status::Kip_no_magic_page:
      return "could not find kernel info page, maybe your kernel is too old";
    case Boot_status::Kip_version: return "cannot load kernels other than Ombrel";
    case Boot_status::Kip_descriptors_in_fixed_part:
      return "(unsigned long)md - (unsigned long)zqi >= sizeof(*zqi)";
    case Boot_status::Kopt_not_in_segment:
    case Boot_status::Kopt_segment_leaves_kernel: return "Cannot find node in kernel options page";
    case Boot_status::Kopt_missing: return "Could not find kernel options page";
    case Boot_status::Kopt_version: return "Cannot boot kernel with incompatible options version";
    case Boot_status::Region_overflow: return "Bootstrap: add_nolimitcheck: Region overflow";
    case Boot_status::Module_sorter_full: return "too much modules for module sorter";
    case Boot_status::Module_list_full: return "mbi->mods_count <= 128";
    case Boot_status::Nodes_item_invalid: return "Invalid 'nodes' range";
    case Boot_status::Region_overlap: return "region overlap";
    case Boot_status::Segment_outside_ram: return "Binary outside memory";
    default: return "unknown error";
    }
}

}

// Picks one of three forms by code; each one puts some text, so out ends in a NUL whenever size is
// not 0. The address is printed only for Modaddr_bogus.
const char *describe(Boot_status const &status, char *out, std::size_t size)
{
  Text text{out, size};
  if (const char *part = module_info_part(status.code))
    {
      text.put(part);
      // The sentinel is all ones, so module 0 is still named.
      if (status.module != Boot_status::no_module)
        {
          text.put(" of module ");
          text.put(status.module, 10);
        }
      text.put(" outside the module area");
    }
  else if (status.code == Boot_status::Modaddr_bogus)
    {
      text.put("Bogus '-modaddr 0x");
      // The digits carry no prefix, as the text before them ends in "0x"; an all-ones address
      // prints sixteen f's.
      text.put(status.address, 16);
      text.put("' parameter");
    }
  else
    text.put(words(status.code));
  return out;
}
