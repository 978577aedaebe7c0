// zqsim's reading of the hand-over back from the simulated RAM.
#include <gtest/gtest.h>

#include "formats/le.h"
#include "tools/zqsim/handover.h"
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
