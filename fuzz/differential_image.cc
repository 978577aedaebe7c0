// One mutated image to the reader as the tools use it and to the boot's
// module provider on the simulated Raspberry Pi 3, after the firmware's
// loading: both accept it or both refuse it, and where they accept it they
// agree on every module's name, command line, attributes and contents. Any
// disagreement is a finding (abort).
//
// Images the firmware would not load are no case, nor are signed ones: the
// firmware judges their signature before the boot runs, and the boot never
// reads the certificate table the tools read the signers from.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "modules/boot_modules.h"
#include "fuzz/fuzz_support.h"
#include "memory/phys.h"
#include "platform/platform.h"
#include "hostlib/image_reader.h"
#include "hostlib/pe_image.h"

namespace {

struct Module_seen
{
  std::string name, cmdline;
  Attributes attributes;
  std::string contents;

  bool operator==(Module_seen const &o) const
  {
    return name == o.name && cmdline == o.cmdline && attributes == o.attributes
           && contents == o.contents;
  }
};

Attributes attributes_from(const unsigned char *p, const unsigned char *end)
{
  Attributes attrs;
  Attr::Entry e;
  while (p && Attr::read_within(p, end, &e, &p) == Attr::Read)
    attrs.emplace_back(std::string(reinterpret_cast<const char *>(e.key), e.key_len),
                       std::string(reinterpret_cast<const char *>(e.value), e.value_len));
  return attrs;
}

// What the boot's provider hands out, read in the simulated RAM; nothing
// when init_modules_infos stops the boot.
bool boot_reads(Sim_board &board, std::vector<Module_seen> *modules)
{
  bool read = false;
  board.run([&] {
    plat = board.platforms()[1];
    init_modules_infos();
    read = true;
    Boot_modules_image_mode &provider = plat->modules();
    for (unsigned i = 0; i < provider.module_count(); ++i)
      {
        Module_ref const m = provider.module_at(i);
        Mod_info const e = mod_entry(i);
        modules->push_back({m.name, Phys::ptr<const char>(mod_entry_address(i) + e.cmdline_offset),
                            attributes_from(m.attrs, m.attrs_end),
                            std::string(Phys::ptr<const char>(m.start, m.size()), m.size())});
      }
  });
  return read;
}

[[noreturn]] void disagree(const char *what, std::string const &detail)
{
  std::fprintf(stderr, "the tools and the boot disagree: %s%s\n", what, detail.c_str());
  std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  Bytes const image(data, data + size);
  try
    {
      if (read_pe(image).certificate_table_size)
        return 0;
    }
  catch (Host_error const &)
    {}

  bool tools_read = false;
  std::string tools_error;
  std::vector<Module_seen> tools;
  try
    {
      Packed_image const packed = read_packed_image(image);
      for (Packed_module const &m : packed.modules)
        tools.push_back(
          {m.name, m.cmdline, m.attributes,
           std::string(reinterpret_cast<const char *>(m.contents.data()), m.contents.size())});
      tools_read = true;
    }
  catch (Host_error const &e)
    {
      tools_error = e.message;
    }

  bool boot_read = false;
  std::vector<Module_seen> boot;
  if (!Fuzz::on_board(Board_model::Rpi3, image,
                      [&](Sim_board &board) { boot_read = boot_reads(board, &boot); }))
    return 0;

  if (tools_read != boot_read)
    disagree(tools_read ? "the boot refuses what the tools read" : "the tools refuse: ",
             tools_read ? "" : tools_error);
  if (tools.size() != boot.size())
    disagree("module count", "");
  for (std::size_t i = 0; i < tools.size(); ++i)
    if (!(tools[i] == boot[i]))
      disagree("module ", std::to_string(i));
  return 0;
}
