// zqsim's reading of the hand-over back from the simulated RAM.
#include <gtest/gtest.h>

#include "formats/le.h"
#include "test/support/elf_builder.h"
#include "sim/handover.h"
#include "sim/sim_memory.h"
#include "test/support/test_kernel.h"

namespace {

// Every program header of `type` in the kernel's file states `size` bytes of memory.
void state_memory_size(std::vector<std::uint8_t> &file, std::uint32_t type, std::uint64_t size)
{
  std::uint64_t const phoff = Le::load<std::uint64_t>(file.data() + 0x20);
  unsigned const phnum = Le::load<std::uint16_t>(file.data() + 0x38);
  for (unsigned i = 0; i < phnum; ++i)
    {
      unsigned char *phdr = file.data() + phoff + 56 * i;
      if (Le::load<std::uint32_t>(phdr) == type)
        Le::store<std::uint64_t>(phdr + 0x28, size);
    }
}

}

// A program header 16 or 17 that states 2^62 bytes: the searches for a
// node's info page and options record end with the kernel's loaded memory
// (the boot takes neither from outside it), so a node the kernel holds none
// for is missing at once, and those it holds are still found. The node
// searched for is 1, as the zeros around the kernel's pages read as node 0.
TEST(Handover_reading, SearchesEndWithTheKernelsLoadedMemory)
{
  struct Case
  {
    std::uint32_t type;
    unsigned kip_node, options_node; // the nodes the kernel's page and record are for
    bool info_page, options;         // found for node 1
  };
  for (Case c :
       {Case{ZQ_PT_KERNEL_INFO, 0, 1, false, false}, Case{ZQ_PT_KERNEL_INFO, 1, 1, true, true},
        Case{ZQ_PT_KERNEL_OPTIONS, 1, 0, true, false},
        Case{ZQ_PT_KERNEL_OPTIONS, 1, 1, true, true}})
    {
      Test_kernel_spec spec;
      spec.kips[0].node = c.kip_node;
      spec.options[0].node = c.options_node;
      Test_kernel kernel = build_test_kernel(spec);
      state_memory_size(kernel.file, c.type, 1ull << 62);
      Sim_memory ram(16 << 20);
      ram.write(kernel.base, kernel.image.data(), kernel.image.size());

      Handover h = read_handover(ram, Bytes_view(kernel.file.data(), kernel.file.size()),
                                 kernel.entry, 1, 1, false);
      ASSERT_EQ(h.nodes.size(), 1u);
      EXPECT_EQ(h.nodes[0].info_page.has_value(), c.info_page) << c.type << " " << c.kip_node;
      EXPECT_EQ(h.nodes[0].options.has_value(), c.options) << c.type << " " << c.options_node;
    }
}

// Without a program header 16 the boot takes the first page boundary with
// the magic whose page's fixed part is the kernel's: a magic on the last
// bytes of a segment names no page, and the hand-over is read from the page
// the boot took, in the segment after it.
TEST(Handover_reading, AMagicPageMustBeTheKernelsAsForTheBoot)
{
  std::vector<std::uint8_t> cut(0x1100, 0);
  Le::store<std::uint32_t>(cut.data() + 0x1000, ZQ_KIP_MAGIC);
  std::vector<std::uint8_t> whole(0x2000, 0);
  Le::store<std::uint32_t>(whole.data() + 0x1000, ZQ_KIP_MAGIC);
  Elf_spec e;
  e.entry = 0x200000;
  e.segments = {Elf_segment{1, 5, 0x200000, 0, cut, 0, 0x1000},
                Elf_segment{1, 6, 0x300000, 0, whole, 0, 0x1000}};
  std::vector<std::uint8_t> const file = build_elf(e);
  Sim_memory ram(16 << 20);
  ram.write(0x200000, cut.data(), cut.size());
  ram.write(0x300000, whole.data(), whole.size());

  Handover h = read_handover(ram, Bytes_view(file.data(), file.size()), e.entry, 0, 1, false);
  ASSERT_EQ(h.nodes.size(), 1u);
  ASSERT_TRUE(h.nodes[0].info_page.has_value());
  EXPECT_EQ(h.nodes[0].info_page->address, 0x301000u);
}

// A record's command line is read up to 4096 bytes; one that goes on past
// them, or past the end of the RAM, without its NUL is marked as cut.
TEST(Handover_reading, ACommandLineCutShort)
{
  Test_kernel kernel = build_test_kernel({});
  Sim_memory ram(16 << 20);
  ram.write(kernel.base, kernel.image.data(), kernel.image.size());
  std::uint64_t const block = 0x800000, records = block + sizeof(zqutil_zqmod_info);
  Le::store<std::uint64_t>(ram.at(kernel.kip_at[0] + offsetof(zq_kernel_info_t, user_pointer)),
                           block);

  struct Case
  {
    std::uint64_t at;
    std::size_t length; // bytes before the NUL; at the RAM's end: no NUL
    bool cut;
  } const cases[] = {
    {0x900000, 5, false},
    {0x901000, cmdline_max, false},
    {0x903000, cmdline_max + 1, true},
    {ram.size() - 10, 10, true},
  };
  std::uint32_t const count = sizeof cases / sizeof cases[0];
  Le::store<std::uint64_t>(ram.at(block + offsetof(zqutil_zqmod_info, mods_addr)), records);
  Le::store<std::uint32_t>(ram.at(block + offsetof(zqutil_zqmod_info, mods_count)), count);
  for (std::uint32_t i = 0; i < count; ++i)
    {
      std::string const text(cases[i].length, 'a');
      ram.write(cases[i].at, text.c_str(), cases[i].at + text.size() < ram.size() ? text.size() + 1
                                                                               : text.size());
      Le::store<std::uint64_t>(ram.at(records + sizeof(zqutil_zqmod) * i
                                      + offsetof(zqutil_zqmod, cmdline)),
                               cases[i].at);
    }

  Handover h = read_handover(ram, Bytes_view(kernel.file.data(), kernel.file.size()),
                             kernel.entry, 0, 1, false);
  ASSERT_TRUE(h.module_block.has_value());
  ASSERT_EQ(h.module_block->modules.size(), count);
  for (std::uint32_t i = 0; i < count; ++i)
    {
      Handover_module const &m = h.module_block->modules[i];
      EXPECT_EQ(m.cmdline, std::string(std::min(cases[i].length, cmdline_max), 'a')) << i;
      EXPECT_EQ(m.cmdline_cut, cases[i].cut) << i;
    }
}
