// Free memory according to the firmware's memory map: only conventional
// memory counts, in address order whatever the map's order, adjacent ranges
// joined, and the range holding the stack never.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include "efi/efi_memory_map.h"

namespace {

struct Range { std::uint64_t first, last; };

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
  std::vector<Range> free_from(std::uint64_t from, std::uint64_t in_use = 0x7fff0000)
  {
    map.set(buffer.data(), buffer.size(), descriptor_size, in_use);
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

  std::vector<unsigned char> buffer;
  Efi_memory_map map;
};

bool operator==(Range a, Range b) { return a.first == b.first && a.last == b.last; }

TEST_F(Efi_memory_map_test, OnlyConventionalMemoryIsFreeInAddressOrder)
{
  add(EfiConventionalMemory, 0x200000, 0x10);
  add(EfiBootServicesData, 0x100000, 0x100);     // the firmware's stack, tables, pool
  add(EfiConventionalMemory, 0x80000, 0x10);
  add(EfiLoaderCode, 0x300000, 0x10);
  add(EfiRuntimeServicesData, 0x400000, 0x10);
  add(EfiConventionalMemory, 0x500000, 0x1);

  EXPECT_EQ(free_from(0), (std::vector<Range>{
                            {0x80000, 0x8ffff}, {0x200000, 0x20ffff}, {0x500000, 0x500fff}}));
  // A start inside a free range cuts it.
  EXPECT_EQ(free_from(0x208000), (std::vector<Range>{{0x208000, 0x20ffff}, {0x500000, 0x500fff}}));
  EXPECT_TRUE(free_from(0x501000).empty());
}

TEST_F(Efi_memory_map_test, AdjacentFreeRangesAreJoined)
{
  add(EfiConventionalMemory, 0x20000, 0x10);
  add(EfiConventionalMemory, 0x10000, 0x10);
  add(EfiConventionalMemory, 0x30000, 0x10);
  EXPECT_EQ(free_from(0), (std::vector<Range>{{0x10000, 0x3ffff}}));
}

TEST_F(Efi_memory_map_test, TheRangeHoldingTheStackIsNeverFree)
{
  add(EfiConventionalMemory, 0x10000, 0x10);
  add(EfiConventionalMemory, 0x20000, 0x10);
  add(EfiConventionalMemory, 0x40000, 0x10);
  EXPECT_EQ(free_from(0, 0x2f000), (std::vector<Range>{{0x10000, 0x1ffff}, {0x40000, 0x4ffff}}));
}

TEST_F(Efi_memory_map_test, RangeReachingTheTopEndsThere)
{
  add(EfiConventionalMemory, 0xfffffffffff00000ull, 0x100);
  add(EfiConventionalMemory, 0xffffffffff000000ull, 0x100000);   // runs past the top
  EXPECT_EQ(free_from(0), (std::vector<Range>{{0xffffffffff000000ull, ~0ull}}));
}

TEST_F(Efi_memory_map_test, EmptyMapHasNothingFree)
{
  EXPECT_TRUE(free_from(0).empty());
}

}
