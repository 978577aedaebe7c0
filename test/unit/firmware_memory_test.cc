// Free memory according to the firmware's memory map: everything but what the
// map lists as in use (any type but conventional memory), in address order
// whatever the map's order, adjacent ranges joined; memory the map does not
// describe is free; the range holding the stack never is.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include "efi/efi_memory_map.h"

namespace {

struct Range
{
  std::uint64_t first, last;
};

class Efi_memory_map_test : public ::testing::Test
{
protected:
  // Descriptors longer than the structure, as firmwares may hand them out.
  static constexpr UINTN descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  void add(UINT32 type, std::uint64_t start, std::uint64_t pages)
  {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    std::size_t at = buffer.size();
    buffer.resize(at + descriptor_size, 0xcc);
    std::memcpy(&buffer[at], &d, sizeof d);
  }

  // Every free stretch from `from` on, as next_free hands them out.
  std::vector<Range> free_from(std::uint64_t from, std::uint64_t in_use = default_stack)
  {
    map.set(buffer.data(), buffer.size(), descriptor_size, in_use);
    return walk(from);
  }

  std::vector<Range> walk(std::uint64_t from)
  {
    std::vector<Range> v;
    Range r;
    while (map.next_free(from, &r.first, &r.last))
      {
        v.push_back(r);
        if (r.last == ~0ull)
          break;
        from = r.last + 1;
      }
    return v;
  }

  // Inside a descriptor in use in every test but those about the stack.
  static constexpr std::uint64_t default_stack = 0x7fff0000;

  Efi_memory_map_test() { add(EfiBootServicesData, 0x7ff00000, 0x100); }

  std::vector<unsigned char> buffer;
  Efi_memory_map map;
};

bool operator==(Range a, Range b) { return a.first == b.first && a.last == b.last; }

TEST_F(Efi_memory_map_test, AllButTheUsedRangesIsFreeInAddressOrder)
{
  add(EfiConventionalMemory, 0x200000, 0x10);
  add(EfiBootServicesData, 0x100000, 0x100); // the firmware's stack, tables, pool
  add(EfiConventionalMemory, 0x80000, 0x10);
  add(EfiLoaderCode, 0x300000, 0x10);
  add(EfiRuntimeServicesData, 0x400000, 0x10);
  add(EfiConventionalMemory, 0x500000, 0x1);

  EXPECT_EQ(free_from(0), (std::vector<Range>{{0, 0xfffff},
                                              {0x200000, 0x2fffff},
                                              {0x310000, 0x3fffff},
                                              {0x410000, 0x7fefffff},
                                              {0x80000000, ~0ull}}));
  // A start inside a free range cuts it; one inside a used range skips it.
  EXPECT_EQ(free_from(0x208000)[0], (Range{0x208000, 0x2fffff}));
  EXPECT_EQ(free_from(0x150000)[0], (Range{0x200000, 0x2fffff}));
}

TEST_F(Efi_memory_map_test, EveryTypeButConventionalMemoryIsInUse)
{
  for (UINT32 type : {EfiReservedMemoryType, EfiLoaderCode, EfiLoaderData, EfiBootServicesCode,
                      EfiBootServicesData, EfiRuntimeServicesCode, EfiRuntimeServicesData,
                      EfiUnusableMemory, EfiACPIReclaimMemory, EfiACPIMemoryNVS, EfiMemoryMappedIO,
                      EfiMemoryMappedIOPortSpace, EfiPalCode})
    {
      buffer.clear();
      add(EfiBootServicesData, 0x7ff00000, 0x100);
      add(type, 0x10000, 0x10);
      EXPECT_EQ(free_from(0x10000)[0], (Range{0x20000, 0x7fefffff})) << "type " << type;
    }
}

// U-Boot on the Raspberry Pi 4 describes only the RAM below 1 GiB: the bank
// the board adds above it is free, up to the next used range or the top.
TEST_F(Efi_memory_map_test, MemoryTheMapDoesNotDescribeIsFree)
{
  add(EfiConventionalMemory, 0, 0x3a000);
  add(EfiBootServicesCode, 0x3a000000, 0x2000); // U-Boot at the top of its bank
  EXPECT_EQ(free_from(0x40200000, 0x3b000000),
            (std::vector<Range>{{0x40200000, 0x7fefffff}, {0x80000000, ~0ull}}));
  EXPECT_EQ(free_from(0, 0x3b000000)[0], (Range{0, 0x39ffffff}));
}

TEST_F(Efi_memory_map_test, AdjacentUsedRangesAreSkippedTogether)
{
  add(EfiLoaderData, 0x20000, 0x10);
  add(EfiBootServicesData, 0x10000, 0x10);
  add(EfiConventionalMemory, 0x30000, 0x10);
  add(EfiReservedMemoryType, 0x40000, 0x10);
  EXPECT_EQ(free_from(0x10000)[0], (Range{0x30000, 0x3ffff}));
  EXPECT_EQ(free_from(0x50000)[0], (Range{0x50000, 0x7fefffff}));
}

TEST_F(Efi_memory_map_test, TheRangeHoldingTheStackIsNeverFree)
{
  add(EfiConventionalMemory, 0x10000, 0x10);
  add(EfiConventionalMemory, 0x20000, 0x10);
  add(EfiConventionalMemory, 0x40000, 0x10);
  EXPECT_EQ(free_from(0x10000, 0x2f000),
            (std::vector<Range>{{0x10000, 0x1ffff}, {0x30000, 0x7fefffff}, {0x80000000, ~0ull}}));
}

// A stack in memory the map does not describe keeps the whole gap it lies in.
TEST_F(Efi_memory_map_test, AStackTheMapDoesNotDescribeKeepsItsGap)
{
  add(EfiConventionalMemory, 0x10000, 0x10);
  add(EfiConventionalMemory, 0x40000, 0x10);
  EXPECT_EQ(free_from(0, 0x30000),
            (std::vector<Range>{{0, 0x1ffff}, {0x40000, 0x7fefffff}, {0x80000000, ~0ull}}));
  // Above every descriptor: the gap runs to the top.
  EXPECT_EQ(free_from(0, 0x90000000), (std::vector<Range>{{0, 0x7fefffff}}));
}

TEST_F(Efi_memory_map_test, UsedRangeReachingTheTopEndsTheFreeMemory)
{
  add(EfiReservedMemoryType, 0xffffffffff000000ull, 0x100000); // runs past the top
  EXPECT_EQ(free_from(0x80000000), (std::vector<Range>{{0x80000000, 0xfffffffffeffffffull}}));
  EXPECT_TRUE(free_from(0xffffffffff800000ull).empty());
}

TEST_F(Efi_memory_map_test, DescriptorsWithoutPagesAreIgnored)
{
  add(EfiBootServicesData, 0x10000, 0);
  EXPECT_EQ(free_from(0)[0], (Range{0, 0x7fefffff}));
}

// An empty map describes nothing, so the stack's gap is all memory.
TEST_F(Efi_memory_map_test, EmptyMapKeepsEverythingForTheStack)
{
  buffer.clear();
  EXPECT_TRUE(free_from(0, 0x2000).empty());
}

TEST_F(Efi_memory_map_test, NoMapHasNothingFree)
{
  map.set_unknown();
  EXPECT_TRUE(walk(0).empty());
}

}
