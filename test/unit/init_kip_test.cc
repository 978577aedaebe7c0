// Finding a node's kernel info page, copying version strings to later nodes,
// and filling a page: version check, descriptors, entries, platform name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include "test/support/console_capture.h"
#include "formats/le.h"
#include "kernel/init_kip.h"
#include "memory/phys.h"
#include "sim/sim_memory.h"
#include "test/support/test_kernel.h"

namespace {

using Kip = zq_kernel_info_t;

constexpr std::uint64_t file_at = 0x1000000; // where the kernel's ELF file lies

class Kip_test : public ::testing::Test
{
protected:
  Kip_test()
  {
    ram.init(ram_store, ram_list_capacity, "RAM");
    regions.init(region_store, regions_list_capacity, "regions");
  }

  // Puts the file at file_at and its loadable segment at base + offset.
  Module_ref load(Test_kernel const &k, std::uint64_t offset = 0)
  {
    memory.write(file_at, k.file.data(), k.file.size());
    memory.write(k.base + offset, k.image.data(), k.image.size());
    return Module_ref{file_at, file_at + k.file.size(), "kernel", nullptr, nullptr};
  }

  // Loads and reserves the segment as the scan would: the kernel's memory.
  Module_ref load_reserved(Test_kernel const &k, std::uint64_t offset = 0)
  {
    regions.add(Region::start_size(k.base + offset, k.image.size(), "kernel", Region::Kern));
    return load(k, offset);
  }

  Kip *page_at(std::uint64_t phys) { return Phys::ptr<Kip>(phys); }

  std::uint64_t word(Kip const *kip, std::size_t offset)
  {
    return Le::load<std::uint64_t>(reinterpret_cast<unsigned char const *>(kip) + offset);
  }

  std::string out() { return console.out(); }

  Sim_memory memory{64ull << 20};
  Console_capture console;
  Region ram_store[ram_list_capacity];
  Region region_store[regions_list_capacity];
};

// ---- find_kip -------------------------------------------------------------

TEST_F(Kip_test, ViaElfReturnsThePageOfTheNode)
{
  Test_kernel_spec spec;
  spec.kips = {Kip_spec{}, Kip_spec{}};
  spec.kips[1].node = 1;
  Test_kernel k = build_test_kernel(spec);
  Module_ref kernel = load_reserved(k);

  EXPECT_EQ(find_kip(kernel, 0, 0), page_at(k.kip_at[0]));
  EXPECT_EQ(find_kip(kernel, 0, 1), page_at(k.kip_at[1]));
  EXPECT_EQ(find_kip(kernel, 0, 2), nullptr);
  EXPECT_EQ(out(), "  found node 0 kernel info page (via ELF) at 0x201000\n"
                   "  found node 1 kernel info page (via ELF) at 0x202000\n");
}

TEST_F(Kip_test, ViaElfAddsTheRelocationOffset)
{
  Test_kernel k = build_test_kernel(Test_kernel_spec{});
  Module_ref kernel = load_reserved(k, 0x400000);
  EXPECT_EQ(find_kip(kernel, 0x400000, 0), page_at(k.kip_at[0] + 0x400000));
}

// A candidate needs at least the fixed part of a page inside the segment.
TEST_F(Kip_test, ViaElfLooksOnlyAtCandidatesWithRoomForTheFixedPart)
{
  Test_kernel_spec spec;
  spec.kips = {Kip_spec{}, Kip_spec{}};
  spec.kips[1].node = 1;
  for (std::uint64_t mem_size : {0x1000ull + 760, 0x1000ull + 759})
    {
      Test_kernel k = build_test_kernel(spec);
      // Shorten the type-16 segment (program header 1).
      patch<std::uint64_t>(k.file, built_phdr(1) + Elf_layout::p_memsz, mem_size);
      regions.init(region_store, regions_list_capacity, "regions");
      Module_ref kernel = load_reserved(k);
      EXPECT_EQ(find_kip(kernel, 0, 1), mem_size >= 0x1000 + 760 ? page_at(k.kip_at[1]) : nullptr)
        << std::hex << mem_size;
    }
}

TEST_F(Kip_test, WithoutHeaderTakesTheFirstPageWithTheMagicInAKernelRegion)
{
  Test_kernel_spec spec;
  spec.kip_header = false;
  spec.base = 0x80000;
  Test_kernel k = build_test_kernel(spec);
  Module_ref kernel = load(k);
  // The magic in a region of another type, and off a page boundary, is passed over.
  Le::store<std::uint32_t>(Phys::ptr(0x40000), ZQ_KIP_MAGIC);
  Le::store<std::uint32_t>(Phys::ptr(0x80800), ZQ_KIP_MAGIC);
  regions.add(Region(0x40000, 0x40fff, "other", Region::Root));
  regions.add(Region(0x80001, 0x82fff, "kernel", Region::Kern));

  ASSERT_EQ(k.kip_at[0], 0x81000u);
  EXPECT_EQ(find_kip(kernel, 0, 0), page_at(0x81000));
  EXPECT_EQ(find_kip(kernel, 0, 5), page_at(0x81000)); // the node is not consulted
  EXPECT_EQ(out(), "  found kernel info page at 81000\n  found kernel info page at 81000\n");
}

// A boundary counts only while the magic lies inside the region, and a hit
// only when its whole page is the kernel's: a page that is not is passed
// over with a line saying where it lay, and the search ends as one that
// found nothing.
TEST_F(Kip_test, WithoutHeaderAHitNeedsItsWholePageInTheKernel)
{
  Test_kernel_spec spec;
  spec.kip_header = false;
  spec.base = 0x80000;
  Module_ref kernel = load(build_test_kernel(spec));
  for (std::uint64_t end : {0x81000ull, 0x81002ull})
    {
      regions.init(region_store, regions_list_capacity, "regions");
      regions.add(Region(0x80000, end, "kernel", Region::Kern));
      console.uart.clear();
      EXPECT_THROW(find_kip(kernel, 0, 0), Halted);
      EXPECT_NE(out().find("could not find kernel info page"), std::string::npos) << end;
    }

  regions.cut_out(Region(0x80000, 0x81002));
  regions.add(Region(0x80000, 0x81003, "kernel", Region::Kern));
  console.uart.clear();
  EXPECT_THROW(find_kip(kernel, 0, 0), Halted);
  EXPECT_EQ(out().find("  Kernel info page at 81000 lies outside the kernel's memory\n"
                       "could not find kernel info page, maybe your kernel is too old\n"),
            0u)
    << out();

  // Two kernel regions that meet hold the page together.
  regions.add(Region(0x81004, 0x81fff, "kernel", Region::Kern));
  EXPECT_EQ(find_kip(kernel, 0, 0), page_at(0x81000));
}

// A type-16 header that points outside the kernel's segments names memory
// that is not the kernel's: nothing there is read, a line says where the
// header pointed, and the search finds no page (the boot driver then stops
// with "No KIP found!"). A page of the segment that lies inside is found
// all the same.
TEST_F(Kip_test, ViaElfAPageOutsideTheKernelIsNoPage)
{
  Test_kernel_spec two_pages;
  two_pages.kips = {Kip_spec{}, Kip_spec{}};
  two_pages.kips[1].node = 1;
  Test_kernel k = build_test_kernel(two_pages);
  std::uint64_t const end = k.base + k.image.size();
  // Past the end, across the end, across the top of the address space, and
  // one page before the end: node 0's page is inside, node 1's is not.
  for (std::uint64_t phys :
       {end, end - 0x200, std::uint64_t{0xfffffffffffff800}, end - ZQ_KIP_PAGE_SIZE})
    {
      Test_kernel bad = k;
      patch<std::uint64_t>(bad.file, built_phdr(1) + Elf_layout::p_paddr, phys);
      regions.init(region_store, regions_list_capacity, "regions");
      Module_ref kernel = load_reserved(bad);
      console.uart.clear();
      bool const first_inside = phys == end - ZQ_KIP_PAGE_SIZE;
      EXPECT_EQ(find_kip(kernel, 0, first_inside ? 1 : 0), nullptr);
      char line[80];
      std::snprintf(line, sizeof line,
                    "  Kernel info page at %llx lies outside the kernel's memory\n",
                    static_cast<unsigned long long>(first_inside ? end : phys));
      EXPECT_EQ(out(), line);
    }
}

// Only the page's fixed part must be the kernel's: a kernel whose memory
// ends 0x800 bytes into the page has its page, found either way.
TEST_F(Kip_test, APageNeedsOnlyItsFixedPartInTheKernel)
{
  for (bool header : {true, false})
    {
      Test_kernel_spec spec;
      spec.kip_header = header;
      Test_kernel k = build_test_kernel(spec);
      Module_ref kernel = load(k);
      for (std::uint64_t size : {std::uint64_t{0x800}, std::uint64_t{sizeof(Kip)},
                                 std::uint64_t{ZQ_KIP_PAGE_SIZE + 0x100}})
        {
          regions.init(region_store, regions_list_capacity, "regions");
          regions.add(Region(k.base, k.kip_at[0] + size - 1, "kernel", Region::Kern));
          EXPECT_EQ(find_kip(kernel, 0, 0), page_at(k.kip_at[0])) << header << " " << size;
          // Its version strings are read and written in the kernel's part alone.
          EXPECT_EQ(kernel_part_of_page(page_at(k.kip_at[0])),
                    std::min<std::uint64_t>(size, ZQ_KIP_PAGE_SIZE))
            << header << " " << size;
        }
    }
}

TEST_F(Kip_test, WithoutHeaderAndWithoutMagicStops)
{
  Test_kernel_spec spec;
  spec.kip_header = false;
  spec.kips[0].magic = false;
  Test_kernel k = build_test_kernel(spec);
  Module_ref kernel = load(k);
  regions.add(Region(k.base, k.base + k.image.size() - 1, "kernel", Region::Kern));

  EXPECT_THROW(find_kip(kernel, 0, 0), Halted);
  EXPECT_NE(out().find("could not find kernel info page, maybe your kernel is too old\n"),
            std::string::npos);
}

// ---- version strings --------------------------------------------------------

TEST_F(Kip_test, VersionStringsReachTheSameOffsetOfAFurtherPage)
{
  Kip_spec first_spec;
  first_spec.strings = {"kernel v1", "arm:hyp", "utest_opts=abcdefgh"};
  first_spec.strings_position = 0x31;
  std::vector<std::uint8_t> first = make_kip(first_spec);
  Kip_spec further_spec;
  further_spec.strings = {};
  further_spec.strings_position = 0x40;
  further_spec.fill = 0xee;
  std::vector<std::uint8_t> further = make_kip(further_spec);
  std::vector<std::uint8_t> before = further;

  copy_version_strings(reinterpret_cast<Kip const *>(first.data()),
                       reinterpret_cast<Kip *>(further.data()), ZQ_KIP_PAGE_SIZE);

  std::size_t const at = 0x310;
  std::size_t const length = sizeof "kernel v1" + sizeof "arm:hyp" + sizeof "utest_opts=abcdefgh";
  EXPECT_EQ(further[offsetof(Kip, version_strings)], 0x31);
  EXPECT_EQ(0, std::memcmp(&further[at], &first[at], length));
  // The closing empty string is not copied: the byte after stays as it was.
  EXPECT_EQ(further[at + length], before[at + length]);
  further[offsetof(Kip, version_strings)] = before[offsetof(Kip, version_strings)];
  std::memcpy(&further[at], &before[at], length);
  EXPECT_EQ(further, before);
}

// ---- init_kip ---------------------------------------------------------------

// The page lies in the kernel's memory (the global regions list holds its
// segment); the lists it describes are the test's own, so that the kernel's
// region does not show among the descriptors.
class Init_kip_test : public Kip_test
{
protected:
  static constexpr std::uint64_t page = 0x3000000;

  Init_kip_test() : kip_bytes(make_kip(Kip_spec{}))
  {
    taken.init(taken_store, regions_list_capacity, "taken");
    regions.add(Region::start_size(page, kernel_size, "kernel", Region::Kern));
  }

  Kip *kip() { return reinterpret_cast<Kip *>(kip_bytes.data()); }

  // Fills the page in the board's memory; kip_bytes reads it back, also
  // when the boot stops.
  void run(boot_info_t info = {0x200040, 0x300000, 0x400000})
  {
    memory.write(page, kip_bytes.data(), kip_bytes.size());
    struct Read_back
    {
      Init_kip_test *test;
      ~Read_back() { std::memcpy(test->kip_bytes.data(), Phys::ptr(page), test->kip_bytes.size()); }
    } read_back{this};
    init_kip(page_at(page), &info, Phys::ptr<zqutil_zqmod_info>(0x1234000), &ram, &taken);
  }

  std::vector<zq_memory_descriptor_t> descriptors(unsigned n)
  {
    std::vector<zq_memory_descriptor_t> v(n);
    std::memcpy(v.data(), kip_bytes.data() + kip()->descriptor_offset,
                n * sizeof(zq_memory_descriptor_t));
    return v;
  }

  std::vector<std::uint8_t> kip_bytes;
  std::uint64_t kernel_size = ZQ_KIP_PAGE_SIZE;
  Region taken_store[regions_list_capacity];
  Region_list taken;
};

TEST_F(Init_kip_test, AcceptsOnlyTheKernelVersionWithBits16To23Ignored)
{
  struct Case
  {
    std::uint64_t word;
    bool accepted;
  };
  for (Case c : {Case{0x87004444, true}, Case{0x87ab4444, true}, Case{0xdeadbeef87004444, true},
                 Case{0x86004444, false}, Case{0x87004445, false}})
    {
      Kip_spec spec;
      spec.version = c.word;
      kip_bytes = make_kip(spec);
      if (c.accepted)
        EXPECT_NO_THROW(run()) << std::hex << c.word;
      else
        {
          EXPECT_THROW(run(), Halted) << std::hex << c.word;
          EXPECT_NE(out().find("cannot load kernels other than Ombrel\n"), std::string::npos);
        }
    }
}

TEST_F(Init_kip_test, DescriptorOffsetBelowTheFixedPartFailsTheAssertion)
{
  Kip_spec spec;
  spec.descriptor_offset = 0x2f0;
  kip_bytes = make_kip(spec);
  EXPECT_THROW(run(), Halted);
  EXPECT_NE(out().find("pkg/bootstrap/server/src/init_kip:"), std::string::npos);
  EXPECT_NE(out().find(": void init_kip(zq_kernel_info_t*, boot_info_t*, zqutil_zqmod_info*, "
                       "Region_list*, Region_list*): Assertion `(unsigned long)md - (unsigned "
                       "long)zqi >= sizeof(*zqi)' failed.\n"),
            std::string::npos);

  spec.descriptor_offset = 0x2f8;
  kip_bytes = make_kip(spec);
  EXPECT_NO_THROW(run());
}

TEST_F(Init_kip_test, DescriptorsDescribeRamThenTakenRegionsInListOrder)
{
  ram.add(Region(0x1001, 0x2ffe, ".ram", Region::Ram));
  ram.add(Region(0x100000, 0x3fffffff, ".ram", Region::Ram));
  taken.add(Region(0x80000, 0x80400, "kernel", Region::Kern));
  taken.add(Region(0x90000, 0x90fff, ".bootstrap", Region::Boot));
  taken.add(Region(0xa0000, 0xa0fff, "gap", Region::Gap));
  taken.add(Region(0xb0000, 0xb0fff, "ram", Region::Ram));
  taken.add(Region(0xc0000, 0xc1fff, "pager", Region::Anchor, 3, true));
  taken.add(Region(0x200000, 0x2fffff, "task", Region::Root, 7, true));
  taken.add(Region(0x300100, 0x3002ff, "fw", Region::Arch, 0x12));
  taken.add(Region(0x400000, 0x400fff, "info", Region::Info, 1));
  taken.add(Region(0x500000, 0x500fff, "odd", static_cast<Region::Type>(9), 4, true));
  run();

  struct Words
  {
    std::uint64_t first, last;
  };
  std::vector<Words> expected = {
    {0x1401, 0x2bff},                           // RAM: whole KiB inside the entry
    {0x100001, 0x3fffffff}, {0x80002, 0x807ff}, // Kern: every KiB that holds a byte
    {0xc0103, 0xc1fff},                         // Anchor: flag kept, sub type dropped
    {0x20017e, 0x2fffff},                       // Root: sub type 7, flag
    {0x30002f, 0x3003ff},                       // Arch: the low 4 bits of the sub type
    {0x40001d, 0x400fff},                       // Info
    {0x500102, 0x500fff},                       // unknown type: reserved, sub type dropped
  };
  std::vector<zq_memory_descriptor_t> got = descriptors(expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i)
    {
      EXPECT_EQ(got[i].first, expected[i].first) << i;
      EXPECT_EQ(got[i].last, expected[i].last) << i;
    }
  // No count and no terminator: the next slot keeps the image's bytes.
  EXPECT_EQ(got.back().first, 0xa5a5a5a5a5a5a5a5ull);
  EXPECT_EQ(got.back().last, 0xa5a5a5a5a5a5a5a5ull);
}

// A RAM entry that holds no whole KiB gets no descriptor: its words would
// describe a block that ends below its start.
TEST_F(Init_kip_test, RamEntryWithoutAWholeKibGetsNoDescriptor)
{
  ram.add(Region(0x1001, 0x17fe, ".ram", Region::Ram));
  ram.add(Region(0x100000, 0x1fffff, ".ram", Region::Ram));
  run();
  std::vector<zq_memory_descriptor_t> got = descriptors(2);
  EXPECT_EQ(got[0].first, 0x100001u);
  EXPECT_EQ(got[0].last, 0x1fffffu);
  EXPECT_EQ(got[1].first, 0xa5a5a5a5a5a5a5a5ull);
}

// An entry that reaches the top of the address space: its end + 1 would be 0.
TEST_F(Init_kip_test, RamEntryAtTheTopOfTheAddressSpaceGetsItsDescriptor)
{
  ram.add(Region(0xffffffff00000000ull, 0xffffffff7ffffffeull, ".ram", Region::Ram));
  ram.add(Region(0xffffffffc0000000ull, ~0ull, ".ram", Region::Ram));
  run();
  std::vector<zq_memory_descriptor_t> got = descriptors(2);
  EXPECT_EQ(got[0].first, 0xffffffff00000001ull);
  EXPECT_EQ(got[0].last, 0xffffffff7ffffbffull); // its last KiB is not whole
  EXPECT_EQ(got[1].first, 0xffffffffc0000001ull);
  EXPECT_EQ(got[1].last, ~0ull);
}

TEST_F(Init_kip_test, WritesEntriesModuleListAndPlatformNameAndNothingElse)
{
  std::vector<std::uint8_t> before = kip_bytes;
  run(boot_info_t{0x200040, 0, 0x4000a0});

  EXPECT_EQ(word(kip(), offsetof(Kip, root_pager_entry)), 0u);
  EXPECT_EQ(word(kip(), offsetof(Kip, root_task_entry)), 0x4000a0u);
  EXPECT_EQ(word(kip(), offsetof(Kip, user_pointer)), 0x1234000u);
  EXPECT_EQ(0, std::memcmp(kip()->platform_name, "rpi\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(out(), "  Anchor config    node: 0   ip:00000000\n"
                   "  Roottask config  node: 0   ip:004000a0\n");

  for (std::size_t f : {offsetof(Kip, root_pager_entry), offsetof(Kip, root_task_entry),
                        offsetof(Kip, user_pointer)})
    std::memcpy(&before[f], &kip_bytes[f], 8);
  std::memcpy(&before[offsetof(Kip, platform_name)], &kip_bytes[offsetof(Kip, platform_name)], 16);
  EXPECT_EQ(kip_bytes, before); // empty lists: no descriptor either
}

TEST_F(Init_kip_test, DescriptorsThatFillThePageExactlyFit)
{
  // (4096 - 0x400) / 16 = 192 slots: 2 RAM banks and 190 regions.
  ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
  ram.add(Region(0x100000, 0x1fffff, ".ram", Region::Ram));
  for (unsigned i = 0; i < 190; ++i)
    taken.add(Region(0x2000u * i, 0x2000u * i + 0xfff, "r", Region::Root));
  run();
  EXPECT_EQ(Le::load<std::uint64_t>(&kip_bytes[4096 - 16]), (0x2000ull * 189) | 14);
}

TEST_F(Init_kip_test, DescriptorsThatWouldPassThePageEndStopBeforeAnythingIsWritten)
{
  ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
  ram.add(Region(0x100000, 0x1fffff, ".ram", Region::Ram));
  for (unsigned i = 0; i < 191; ++i)
    taken.add(Region(0x2000u * i, 0x2000u * i + 0xfff, "r", Region::Root));
  taken.add(Region(0x400000, 0x400fff, "not described", Region::Boot));
  std::vector<std::uint8_t> before = kip_bytes;

  EXPECT_THROW(run(), Halted);
  EXPECT_NE(
    out().find("Too many memory descriptors for the kernel info page: 193 needed, 192 fit\n"),
    std::string::npos);
  EXPECT_EQ(kip_bytes, before);
}

// The descriptors written must lie in the kernel's memory, which here ends
// 0x800 bytes into the page: 64 slots from the offset 0x400.
TEST_F(Init_kip_test, DescriptorsMustLieInTheKernelsMemory)
{
  regions.cut_out(Region(page + 0x800, page + 0xfff));
  for (unsigned n : {64u, 65u})
    {
      kip_bytes = make_kip(Kip_spec{});
      ram.init(ram_store, ram_list_capacity, "RAM");
      taken.init(taken_store, regions_list_capacity, "taken");
      ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
      for (unsigned i = 1; i < n; ++i)
        taken.add(Region(0x2000u * i, 0x2000u * i + 0xfff, "r", Region::Root));
      std::vector<std::uint8_t> const before = kip_bytes;
      console.uart.clear();
      if (n == 64)
        {
          run();
          EXPECT_EQ(Le::load<std::uint64_t>(&kip_bytes[0x800 - 16]), (0x2000ull * 63) | 14);
          continue;
        }
      EXPECT_THROW(run(), Halted);
      EXPECT_EQ(out().find("  Memory descriptor area at 3000400 lies outside the kernel's memory\n"
                           "The kernel's memory holds fewer than the 65 memory descriptors of the "
                           "kernel info page\n"),
                0u)
        << out();
      EXPECT_EQ(kip_bytes, before);
    }
}

// An offset at or past the page end leaves no slot at all.
TEST_F(Init_kip_test, DescriptorOffsetPastThePageLeavesNoRoom)
{
  Kip_spec spec;
  spec.descriptor_offset = 0x1000;
  kip_bytes = make_kip(spec);
  EXPECT_NO_THROW(run()); // nothing to describe
  ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
  EXPECT_THROW(run(), Halted);
  EXPECT_NE(out().find("1 needed, 0 fit"), std::string::npos);
}

// A kernel's program header may put its pages on any byte (here 2 past a
// page boundary, as a header's p_paddr + 2 does): they are found, given the
// first node's version strings and filled where they lie, each field at its
// offset from the page's own start.
TEST_F(Kip_test, PagesOnAnyByteAreFoundAndFilledWhereTheyLie)
{
  Test_kernel_spec spec;
  spec.kips = {Kip_spec{}, Kip_spec{}};
  spec.kips[0].strings = {"test kernel", "arm:hyp"};
  spec.kips[1].node = 1;
  spec.kips[1].strings = {};
  Test_kernel k = build_test_kernel(spec);
  std::uint64_t const shift = 2;
  patch<std::uint64_t>(k.file, built_phdr(1) + Elf_layout::p_paddr, k.kip_at[0] + shift);
  std::vector<std::uint8_t> pages(k.image.begin() + (k.kip_at[0] - k.base),
                                  k.image.begin() + (k.kip_at[1] - k.base) + ZQ_KIP_PAGE_SIZE
                                    - shift);
  Module_ref kernel = load_reserved(k);
  memory.write(k.kip_at[0] + shift, pages.data(), pages.size());

  Kip *const first = find_kip(kernel, 0, 0);
  Kip *const second = find_kip(kernel, 0, 1);
  ASSERT_EQ(first, page_at(k.kip_at[0] + shift));
  ASSERT_EQ(second, page_at(k.kip_at[1] + shift));

  copy_version_strings(first, second, kernel_part_of_page(second));
  ram.add(Region(0x1001, 0x2ffe, ".ram", Region::Ram));
  boot_info_t info{0x200040, 0x300000, 0x400000};
  init_kip(second, &info, Phys::ptr<zqutil_zqmod_info>(0x1234000), &ram, &regions);

  unsigned char const *const bytes = reinterpret_cast<unsigned char const *>(second);
  EXPECT_EQ(std::string(reinterpret_cast<char const *>(bytes) + 0x300 + 12), "arm:hyp");
  EXPECT_EQ(bytes[offsetof(Kip, version_strings)], 0x30);
  EXPECT_EQ(word(second, offsetof(Kip, root_pager_entry)), 0x300000u);
  EXPECT_EQ(word(second, offsetof(Kip, root_task_entry)), 0x400000u);
  EXPECT_EQ(word(second, offsetof(Kip, user_pointer)), 0x1234000u);
  EXPECT_EQ(0,
            std::memcmp(bytes + offsetof(Kip, platform_name), "rpi\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(word(second, 0x400), 0x1401u); // the RAM entry's descriptor
  EXPECT_EQ(word(second, 0x408), 0x2bffu);
  EXPECT_NE(out().find("  Anchor config    node: 1   ip:00300000\n"), std::string::npos);
}
}
