// Images of the layouts another image builder may make, read and booted:
// the tools' reader sees the same modules as in zqimage pack's layout, and
// the boot on the simulated board hands over the same modules with the same
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include "modules/boot_modules.h"
#include "formats/le.h"
#include "modules/image.h"
#include "platform/platform.h"
#include "memory/region.h"
#include "sim/sim_board.h"
#include "test/support/foreign_image.h"
#include "test/support/module_rig.h"
#include "test/support/test_kernel.h"
#include "hostlib/bare_image.h"
#include "hostlib/image_reader.h"
#include "hostlib/pe_image.h"
#include "sim/handover.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::size_t size, std::uint8_t seed)
{
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A kernel with its info page, two data modules for node 0 (one of a single
// byte), one for node 1 and one with "reloc".
Pack_input conformance_modules()
{
  Pack_input in;
  in.bootstrap_cmdline = "-modaddr 0x2000000";
  Module_spec kernel = module_spec(Mod_info::Kernel, "ombrel", build_test_kernel({}).file);
  kernel.cmdline = "ombrel -nokdx";
  in.modules = {kernel, module_spec(Mod_info::Ordinary, "rom/one", filled(1, 1)),
                module_spec(Mod_info::Ordinary, "rom/node-0", filled(5000, 2)),
                module_spec(Mod_info::Ordinary, "rom/node-1", filled(12345, 3)),
                module_spec(Mod_info::Ordinary, "rom/reloc", filled(33, 4))};
  in.modules[2].nodes = "0";
  in.modules[3].nodes = "1-3";
  in.modules[4].reloc = "1";
  return in;
}

// What a reader makes of an image, addresses aside.
struct Seen
{
  unsigned kind;
  std::string name, cmdline, md5_compressed, md5;
  Attributes attributes;
  Bytes contents;
  bool operator==(Seen const &o) const
  {
    return kind == o.kind && name == o.name && cmdline == o.cmdline
           && md5_compressed == o.md5_compressed && md5 == o.md5 && attributes == o.attributes
           && contents == o.contents;
  }
};

std::vector<Seen> seen(Packed_image const &image)
{
  std::vector<Seen> modules;
  for (Packed_module const &m : image.modules)
    modules.push_back({m.kind, m.name, m.cmdline, m.md5_compressed, m.md5, m.attributes,
                       Bytes(m.contents.begin(), m.contents.end())});
  return modules;
}

// The modules of the hand-over: kind, command line, size and the MD5 of
// their bytes in RAM.
std::string handed_over(Bytes const &image)
{
  Sim_board_config config;
  Sim_board board(config);
  board.load_image(image);
  EXPECT_EQ(board.boot(), Sim_board::Outcome::Kernel_entered) << board.serial_lines();
  Packed_image packed = read_packed_image(image);
  Handover h = read_handover(board.memory(), packed.modules[0].contents, board.kernel_entry(),
                             plat->first_node(), plat->num_nodes(), true);
  std::string text;
  for (Handover_module const &m : h.module_block->modules)
    text += std::to_string(m.flags) + " " + m.cmdline + " " + std::to_string(m.end - m.start) + " "
            + m.md5 + "\n";
  return text;
}

}

TEST(ForeignLayout, EveryToolReadsWhatZqimagePackWouldHaveMade)
{
  Bytes const bare = make_bare_image();
  Pack_input const in = conformance_modules();
  Packed_image const canonical = read_packed_image(pack_image(bare, in));
  for (Foreign_layout const &layout : foreign_layouts())
    {
      SCOPED_TRACE(layout.name);
      Bytes const file = pack_foreign(bare, in, layout);
      Packed_image const image = read_packed_image(file);
      EXPECT_EQ(image.bootstrap_cmdline, canonical.bootstrap_cmdline);
      EXPECT_TRUE(seen(image) == seen(canonical));
      EXPECT_EQ(image.image_attributes,
                layout.empty_image_attributes ? Attributes{} : canonical.image_attributes);
      EXPECT_TRUE(verify_digests(image).empty());
      EXPECT_EQ(image.header_offset % 8, 0u);
    }
}

TEST(ForeignLayout, TheBootHandsOverTheSameModules)
{
  Bytes const bare = make_bare_image();
  Pack_input const in = conformance_modules();
  std::string const canonical = handed_over(pack_image(bare, in));
  ASSERT_EQ(std::count(canonical.begin(), canonical.end(), '\n'), 5);
  for (Foreign_layout const &layout : foreign_layouts())
    {
      SCOPED_TRACE(layout.name);
      EXPECT_EQ(handed_over(pack_foreign(bare, in, layout)), canonical);
    }
}

// Attribute blocks after the strings and the contents: every part of the
// module information, up to the farthest byte of any block, stays reserved,
// so that no module placed in the module area can overwrite a block before
// "nodes" is read; the padding between the modules' contents does not.
TEST(ForeignLayout, TheModuleInformationStaysReservedUpToItsLastAttributeBlock)
{
  using L = Foreign_layout;
  Module_rig rig;
  Pack_input in = conformance_modules();
  Foreign_layout layout{"blocks last", {L::Header, L::Strings, L::Contents, L::Attributes}};
  Bytes file = pack_foreign(make_bare_image(), in, layout);
  Packed_image const packed = read_packed_image(file);

  // The module area at 0x3000000, as the rig lays images out.
  std::uint64_t const base = 0x3000000;
  Pe_image const pe = read_pe(file);
  for (Pe_section const &s : pe.sections)
    rig.memory.write(base + s.virtual_address, pe.file.data() + s.raw_offset, s.loaded_size());
  std::uint64_t record = base + *pe.rva(find_info_record(pe));
  Image::set(base, base + packed.end_of_bootstrapper, rig.memory.at<Image_info_record>(record),
             base + pe.size_of_image, base + pe.headers.loaded_end(packed.attr_offset));
  init_modules_infos();
  rig.board.reserve_image_regions();

  std::uint64_t const last_block = base + packed.info_end - 1;
  Region *info = regions.first_containing(Region(last_block, last_block));
  ASSERT_NE(info, nullptr) << describe_regions();
  EXPECT_STREQ(info->name(), ".modinfo");
  EXPECT_EQ(info->end(), last_block);
  EXPECT_EQ(base + packed.info_end, mod_info_end);
  // Every string and attribute block is reserved as module information,
  // every module's contents as a module.
  auto region_at = [](const void *p) {
    std::uint64_t const at = Phys::addr(p);
    return regions.first_containing(Region(at, at));
  };
  for (unsigned i = 0; i < 5; ++i)
    {
      SCOPED_TRACE(i);
      Module_ref m = rig.board.module_at(i);
      Region *r = regions.first_containing(Region(m.start, m.end - 1));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->name(), module_region_name);
      ASSERT_NE(region_at(m.name), nullptr);
      EXPECT_STREQ(region_at(m.name)->name(), ".modinfo");
      if (m.attrs)
        {
          EXPECT_STREQ(region_at(m.attrs - 4)->name(), ".modinfo");
        }
      // Modules 1 to 3 end inside their last page: the rest is padding.
      if (i >= 1 && i <= 3)
        {
          EXPECT_EQ(regions.first_containing(Region(m.end, m.end)), nullptr) << describe_regions();
        }
    }

  // Placement may now use every byte that is neither information nor taken:
  // the block of module 2 is intact after the modules have moved.
  move_modules_behind(rig.board, 0x3000000);
  EXPECT_EQ(rig.board.find_module_for_node(Mod_info::Ordinary, 1), 1); // "rom/one": no attributes
  Attr::Entry nodes;
  Module_ref node_1 = rig.board.module_at(3);
  ASSERT_TRUE(Attr::find(node_1.attrs, node_1.attrs_end, "nodes", &nodes));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(nodes.value), nodes.value_len), "1-3");
}

// A part of the module information inside a module's contents could not
// stay reserved once that module moves: the boot refuses it as the overlap
// it is.
TEST(ForeignLayout, InformationInsideAModulesContentsIsARegionOverlap)
{
  Module_rig rig;
  rig.pack(conformance_modules(), false);
  // Module 3's attribute block copied into the last bytes of module 2.
  Module_ref const holder = rig.module(2);
  Module_ref const m = rig.module(3);
  std::uint64_t const block = holder.end - 16;
  std::memcpy(rig.memory.at(block), m.attrs - 4, 16); // "ATTR", nodes=1-3, the closing byte
  entry_in_place(3)->attr_offset = static_cast<std::int64_t>(block - mod_entry_address(3));
  init_modules_infos();
  EXPECT_THROW(rig.reserve_image(), Board_reset);
  EXPECT_NE(rig.console.out().find("region overlap"), std::string::npos) << rig.console.out();
}

// No modules at all: every layout reads as none, and the boot stops alike,
// where it looks for the kernel.
TEST(ForeignLayout, NoModulesReadAndStopAlike)
{
  Bytes const bare = make_bare_image();
  Pack_input in;
  in.bootstrap_cmdline = "-modaddr 0x2000000";
  auto boot = [](Bytes const &image) {
    Sim_board board(Sim_board_config{});
    board.load_image(image);
    Sim_board::Outcome const how = board.boot();
    std::string const lines = board.serial_lines();
    return std::to_string(static_cast<int>(how)) + lines;
  };
  std::string const canonical = boot(pack_image(bare, in));
  ASSERT_NE(canonical.find("No kernel module available"), std::string::npos) << canonical;
  for (Foreign_layout const &layout : foreign_layouts())
    {
      SCOPED_TRACE(layout.name);
      Bytes const file = pack_foreign(bare, in, layout);
      Packed_image const image = read_packed_image(file);
      EXPECT_TRUE(image.modules.empty());
      EXPECT_EQ(image.bootstrap_cmdline, "-modaddr 0x2000000");
      EXPECT_EQ(boot(file), canonical);
    }
}
