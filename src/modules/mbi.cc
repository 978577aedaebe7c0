// The module information block for the root task: measured first, allocated
// once in free RAM, then filled. Records come in this order: the kernel, root
// pager and root task in image order, every other image module in image
// order, then the modules the board contributes.
#include "modules/boot_modules.h"

#include <cstring>
#include <initializer_list>
#include "console/panic.h"
#include "memory/phys.h"
#include "memory/region.h"

namespace {

constexpr std::uint64_t records_offset = sizeof(zqutil_zqmod_info); // 0x30

// What a command line takes of the string area: itself and its NUL, padded
// to a multiple of 8 bytes.
std::uint64_t string_slot(const char *s) { return (std::strlen(s) + 1 + 7) & ~std::uint64_t(7); }

const char *entry_cmdline(unsigned index)
{
  return Phys::ptr<const char>(mod_entry_address(index) + mod_entry(index).cmdline_offset);
}

bool is_boot_module(unsigned kind)
{
  return kind == Mod_info::Kernel || kind == Mod_info::Root_pager || kind == Mod_info::Root_task;
}

// The string area behind the records, filled front to back. The block is
// zeroed beforehand, so the padding after each string is zero.
class String_area
{
public:
  explicit String_area(std::uint64_t start) : _cursor(start) {}

  // Copies the string with its NUL; returns where it went.
  std::uint64_t put(const char *s)
  {
    std::uint64_t at = _cursor;
    std::size_t const size = std::strlen(s) + 1;
    std::memcpy(Phys::ptr<char>(at, size), s, size);
    _cursor += string_slot(s);
    return at;
  }

private:
  std::uint64_t _cursor;
};

}

zqutil_zqmod_info *Boot_modules_image_mode::construct_mbi(std::uint64_t mod_addr,
                                                          Internal_module_list const &internals)
{
  unsigned modules = module_count();
  std::uint32_t count = modules + internals.count;
  check(count >= 1, "mod_count >= 1",
        Assert_site{"pkg/bootstrap/server/src/boot_modules", __LINE__,
                    "virtual zqutil_zqmod_info* Boot_modules_image_mode::construct_mbi("
                    "long long unsigned int, const Internal_module_list&)"});

  std::uint64_t size = records_offset + sizeof(zqutil_zqmod) * count;
  for (unsigned m = 0; m < modules; ++m)
    size += string_slot(entry_cmdline(m));
  for (Internal_module_list::Entry *e = internals.first; e; e = e->next)
    size += string_slot(e->cmdline());

  std::uint64_t rounded = round_up_to_page(size);
  std::uint64_t block = mem_layout.lowest_free_in_ram(rounded, 0, ~0ull, 12, ~0u);
  if (!block)
    panic("fatal: could not allocate MBI memory: %lu bytes\n", rounded);
  regions.add(Region::start_size(block, rounded, ".mbi_rt", Region::Root, 7, false));

  auto *mbi = Phys::ptr<zqutil_zqmod_info>(block);
  std::memset(mbi, 0, size);
  mbi->mods_addr = block + records_offset;
  mbi->mods_count = modules;

  refuse_empty_modules();
  move_modules_behind(*this, mod_addr);
  mark_placed_modules();

  // From the block's own address, not read back from it: the block is
  // reserved, yet nothing that moves before this point is to steer where
  // the records go.
  auto *records = Phys::ptr<zqutil_zqmod>(block + records_offset, sizeof(zqutil_zqmod) * count);
  String_area strings(block + records_offset + sizeof(zqutil_zqmod) * count);
  unsigned i = 0;
  for (bool boot_pass : {true, false})
    for (unsigned m = 0; m < modules; ++m)
      {
        unsigned kind = mod_entry(m).kind();
        if (is_boot_module(kind) != boot_pass)
          continue;
        Module_ref placed = module_at(m);
        zqutil_zqmod &r = records[i++];
        r.cmdline = strings.put(entry_cmdline(m));
        r.start = placed.start;
        r.end = placed.end;
        r.flags = kind;
      }

  for (Internal_module_list::Entry *e = internals.first; e; e = e->next)
    {
      zqutil_zqmod &r = records[mbi->mods_count++];
      r.cmdline = strings.put(e->cmdline());
      e->fill(&r);
      r.flags = 0;
    }
  return mbi;
}
