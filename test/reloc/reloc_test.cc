// gnu-efi's AArch64 relocation routine, as the image's start-up code calls
// it: hand-made dynamic sections over a buffer standing for a loaded image.
// Built as a static AArch64 Linux program against the installed archive and
// run under qemu-user; prints one line per case, exits non-zero on failure.

#include <elf.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" std::uint64_t _relocate(long ldbase, Elf64_Dyn *dyn, void *image, void *systab);

namespace {

constexpr std::uint64_t efi_load_error = 0x8000000000000001ull;
constexpr std::uint64_t untouched = 0x5555aaaa5555aaaaull;

// A loaded image: the relocation table at 0x100, the words it fixes up
// from 0x800 on.
struct alignas(4096) Image
{
  static constexpr std::uint64_t table_offset = 0x100;
  static constexpr std::uint64_t word_offset = 0x800;

  unsigned char bytes[8192];

  Image() { fill(); }
  void fill()
  {
    std::memset(bytes, 0, sizeof bytes);
    for (unsigned i = 0; i < 16; ++i)
      word(i) = untouched;
  }
  long base() { return reinterpret_cast<long>(bytes); }
  std::uint64_t &word(unsigned i)
  {
    return *reinterpret_cast<std::uint64_t *>(bytes + word_offset + 8 * i);
  }
  // Writes the table with entries entry_size bytes apart.
  void table(std::vector<Elf64_Rela> const &entries, std::size_t entry_size)
  {
    for (std::size_t i = 0; i < entries.size(); ++i)
      std::memcpy(bytes + table_offset + i * entry_size, &entries[i], sizeof(Elf64_Rela));
  }
  bool words_untouched()
  {
    for (unsigned i = 0; i < 16; ++i)
      if (word(i) != untouched)
        return false;
    return true;
  }
};

Elf64_Rela rela(unsigned word_index, std::uint32_t type, std::int64_t addend)
{
  return {Image::word_offset + 8 * word_index, ELF64_R_INFO(0, type), addend};
}

int failures = 0;

void check(bool ok, const char *name)
{
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", name);
  if (!ok)
    ++failures;
}

Image image;
Image second; // another 4 KiB-aligned load address

}

int main()
{
  {
    Elf64_Dyn dyn[] = {{DT_NULL, {0}}};
    check(_relocate(image.base(), dyn, nullptr, nullptr) == 0 && image.words_untouched(),
          "empty dynamic section: success, no fix-ups");
  }
  {
    // Other tags, a size, but neither table nor entry size.
    Elf64_Dyn dyn[] = {{DT_STRTAB, {0x40}}, {DT_RELASZ, {0x48}}, {DT_NULL, {0}}};
    check(_relocate(image.base(), dyn, nullptr, nullptr) == 0 && image.words_untouched(),
          "no table and no entry size: success, no fix-ups");
  }
  {
    image.table({rela(0, R_AARCH64_RELATIVE, 0x10)}, sizeof(Elf64_Rela));
    Elf64_Dyn dyn[]
      = {{DT_RELA, {Image::table_offset}}, {DT_RELASZ, {sizeof(Elf64_Rela)}}, {DT_NULL, {0}}};
    check(_relocate(image.base(), dyn, nullptr, nullptr) == efi_load_error
            && image.words_untouched(),
          "table without entry size: EFI_LOAD_ERROR, no fix-ups");
    Elf64_Dyn zero[] = {{DT_RELA, {Image::table_offset}},
                        {DT_RELASZ, {sizeof(Elf64_Rela)}},
                        {DT_RELAENT, {0}},
                        {DT_NULL, {0}}};
    check(_relocate(image.base(), zero, nullptr, nullptr) == efi_load_error
            && image.words_untouched(),
          "table with entry size 0: EFI_LOAD_ERROR, no fix-ups");
  }
  {
    Elf64_Dyn dyn[]
      = {{DT_RELAENT, {sizeof(Elf64_Rela)}}, {DT_RELASZ, {sizeof(Elf64_Rela)}}, {DT_NULL, {0}}};
    check(_relocate(image.base(), dyn, nullptr, nullptr) == efi_load_error
            && image.words_untouched(),
          "entry size without table: EFI_LOAD_ERROR");
  }
  {
    // RELATIVE entries get base + addend; every other kind is passed over.
    std::vector<Elf64_Rela> entries = {
      rela(0, R_AARCH64_RELATIVE, 0x1000),  rela(1, R_AARCH64_GLOB_DAT, 0x2000),
      rela(2, R_AARCH64_ABS64, 0x3000),     rela(3, R_AARCH64_NONE, 0x4000),
      rela(4, R_AARCH64_JUMP_SLOT, 0x5000), rela(5, R_AARCH64_RELATIVE, 0),
    };
    Elf64_Dyn dyn[] = {{DT_RELA, {Image::table_offset}},
                       {DT_RELASZ, {entries.size() * sizeof(Elf64_Rela)}},
                       {DT_RELAENT, {sizeof(Elf64_Rela)}},
                       {DT_NULL, {0}}};
    for (Image *im : {&image, &second})
      {
        im->fill();
        im->table(entries, sizeof(Elf64_Rela));
        std::uint64_t base = static_cast<std::uint64_t>(im->base());
        bool ok = _relocate(im->base(), dyn, nullptr, nullptr) == 0 && im->word(0) == base + 0x1000
                  && im->word(5) == base && im->word(1) == untouched && im->word(2) == untouched
                  && im->word(3) == untouched && im->word(4) == untouched
                  && im->word(6) == untouched;
        check(ok, im == &image ? "RELATIVE applied, other kinds skipped (first load address)"
                               : "RELATIVE applied, other kinds skipped (second load address)");
      }
  }
  {
    // Entries further apart than an Elf64_Rela: the routine steps by the entry size.
    image.fill();
    std::memset(image.bytes + Image::table_offset, 0xee, 0x200); // gaps hold junk
    image.table({rela(0, R_AARCH64_RELATIVE, 8), rela(1, R_AARCH64_RELATIVE, 16)}, 32);
    Elf64_Dyn dyn[]
      = {{DT_RELAENT, {32}}, {DT_RELASZ, {64}}, {DT_RELA, {Image::table_offset}}, {DT_NULL, {0}}};
    std::uint64_t base = static_cast<std::uint64_t>(image.base());
    check(_relocate(image.base(), dyn, nullptr, nullptr) == 0 && image.word(0) == base + 8
            && image.word(1) == base + 16 && image.word(2) == untouched,
          "entries stepped by the entry size");
  }
  {
    // An empty table: nothing to do. Tags after DT_NULL are not read.
    image.fill();
    image.table({rela(0, R_AARCH64_RELATIVE, 8)}, sizeof(Elf64_Rela));
    Elf64_Dyn dyn[] = {{DT_RELA, {Image::table_offset}},
                       {DT_RELASZ, {0}},
                       {DT_RELAENT, {sizeof(Elf64_Rela)}},
                       {DT_NULL, {0}},
                       {DT_RELASZ, {sizeof(Elf64_Rela)}}};
    check(_relocate(image.base(), dyn, nullptr, nullptr) == 0 && image.words_untouched(),
          "table of size 0: success, no fix-ups");
  }

  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
