// Scanning and loading ELF images: where each image is reserved, when it is
// relocated, what loading writes, and how a bad file stops the boot.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "modules/elf.h"
#include "test/support/elf_builder.h"
#include "test/support/module_rig.h"
#include "memory/region.h"

namespace {

constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_dynamic = 2;
constexpr std::uint16_t et_dyn = 3;

// A kernel linked at 0x200000: text, then data with bss behind it.
Elf_spec kernel_elf()
{
  // Segment fields run type, flags, physical address, virtual address, bytes, memory size,
  // alignment. The flags are ELF's own bits: 1 execute, 2 write, 4 read.
  Elf_spec e;
  e.entry = 0x200100;
  // Memory size 0 together with bytes stands for "as long as the bytes": this segment covers
  // 0x200000 to 0x201233.
  e.segments.push_back({pt_load, 5, 0x200000, 0, pattern_bytes(0x1234), 0, 0x10000});
  // 0x100 bytes come from the file and the memory size is 0x2000, so loading has 0x1f00 bytes of
  // bss to clear from 0x210100 on.
  e.segments.push_back({pt_load, 6, 0x210000, 0, pattern_bytes(0x100, 9), 0x2000, 0x10000});
  return e;
}

// A position-independent root task linked over the bootstrapper (0x3000000).
Elf_spec pie_elf(std::uint64_t base = Module_rig::default_image_start, bool dynamic = true)
{
  Elf_spec e;
  e.type = et_dyn;
  e.entry = base + 0x40;
  e.segments.push_back({pt_load, 5, base, 0, pattern_bytes(0x1800), 0, 0x1000});
  e.segments.push_back({pt_load, 6, base + 0x2000, 0, pattern_bytes(0x10, 3), 0x100, 0x1000});
  // The dynamic header shares the data segment's address. It is what lets an image move: leaving
  // it out gives the same layout tied to its linked place.
  if (dynamic)
    e.segments.push_back({pt_dynamic, 6, base + 0x2000, 0, {}, 0x10, 8});
  return e;
}

// Fixture for one boot's worth of ELF work. A test packs its images, scans them to reserve their
// targets and learn the offset, then places the modules and loads. The load needs the regions the
// scan made, so a test that skips the scan adds them by hand or expects the load to stop.
class Elf_loading : public ::testing::Test
{
protected:
  // Packs the kernel first, then the given root task (if any).
  void pack(std::vector<std::uint8_t> kernel, std::vector<std::uint8_t> roottask = {},
            std::optional<std::string> reloc = std::nullopt)
  {
    Pack_input in;
    in.modules.push_back(module_spec(Mod_info::Kernel, "rom/ombrel", std::move(kernel)));
    if (!roottask.empty())
      {
        in.modules.push_back(module_spec(Mod_info::Root_task, "rom/roottask", std::move(roottask)));
        // Only the root task can carry the reloc attribute here; nullopt packs it without one.
        in.modules.back().reloc = reloc;
      }
    rig.pack(in);
  }

  std::uint64_t scan(unsigned index, Region::Type type, std::uint64_t min_align = 0)
  {
    // A value no scan should return, so a scan that forgets to write its result fails the tests
    // that expect offset 0.
    std::uint64_t offset = 0x5a5a;
    scan_elf_module(rig.module(index), type, &offset, 0, min_align);
    return offset;
  }

  // The rest of the road: place the modules, then load the image from its new place.
  std::uint64_t place_and_load(unsigned index, const char *fallback, std::uint64_t offset)
  {
    // The scan must have run before this point, so that the modules are placed with the images'
    // targets already reserved. The module is looked up again below because its file has moved.
    rig.board.construct_mbi(0x1100000, internals);
    regions.merge_adjacent();
    return load_elf_module(rig.module(index), fallback, offset);
  }

  // The regions-list entry that begins at `begin`, or nullptr.
  Region *region_at(std::uint64_t begin)
  {
    // Only an exact begin matches. An address in the middle of a region gives nullptr, so a hit
    // also shows where the reservation starts.
    for (Region &r : regions)
      if (r.begin() == begin)
        return &r;
    return nullptr;
  }

  bool bytes_equal(std::uint64_t at, std::vector<std::uint8_t> const &want)
  {
    return std::memcmp(rig.memory.at(at), want.data(), want.size()) == 0;
  }

  // Output of a call that must end the boot.
  template <typename F> std::string fails(F &&f)
  {
    // The fake board turns a reset into an exception, which lets the test go on and inspect the
    // console and memory after a boot that stopped.
    EXPECT_THROW(f(), Board_reset);
    return rig.console.out();
  }

  Module_rig rig;
  Internal_module_list internals;
};

TEST_F(Elf_loading, KernelStaysAtItsLinkedPlaceAndIsLoadedThere)
{
  pack(build_elf(kernel_elf()));
  // The fill runs to 0x212fff, 0x1000 bytes beyond the segment. It shows both that the bss is
  // really cleared and that the clearing ends at 0x212000.
  std::memset(rig.memory.at(0x210000), 0xff, 0x3000); // stale bytes where the bss goes

  EXPECT_EQ(scan(0, Region::Kern, 0x200000), 0u);
  EXPECT_EQ(rig.console.out(), "  Scanning rom/ombrel\n");
  Region *text = region_at(0x200000);
  ASSERT_TRUE(text);
  // Region ends are inclusive: 0x200000 + 0x1234 - 1. The reservation is exact and not rounded up
  // to a page.
  EXPECT_EQ(text->end(), 0x201233u);
  EXPECT_EQ(text->type(), Region::Kern);
  EXPECT_EQ(text->sub_type(), 0);
  EXPECT_FALSE(text->flag());
  EXPECT_STREQ(text->name(), "rom/ombrel");
  ASSERT_TRUE(region_at(0x210000));
  EXPECT_EQ(region_at(0x210000)->end(), 0x211fffu);

  EXPECT_EQ(place_and_load(0, "[KERNEL]", 0), 0x200100u);
  EXPECT_THAT(rig.console.out(), testing::EndsWith("\n  Loading rom/ombrel\n")) << "no offset text";

  EXPECT_TRUE(bytes_equal(0x200000, pattern_bytes(0x1234)));
  EXPECT_TRUE(bytes_equal(0x210000, pattern_bytes(0x100, 9)));
  EXPECT_TRUE(bytes_equal(0x210100, std::vector<std::uint8_t>(0x1f00, 0))) << "bss not cleared";
  EXPECT_EQ(*rig.memory.at(0x212000), 0xff) << "wrote past the segment";

  using Range = std::pair<std::uint64_t, std::uint64_t>;
  // These ranges have exclusive ends, unlike the regions. The second one covers the whole memory
  // size, bss included, not just the 0x100 bytes from the file.
  EXPECT_EQ(rig.console.cpu.synced_code,
            (std::vector<Range>{{0x200000, 0x201234}, {0x210000, 0x212000}}));
}

TEST_F(Elf_loading, AfterLoadingNoRegionCoversTheElfFile)
{
  pack(build_elf(kernel_elf()), build_elf(pie_elf()));
  // Both images are scanned before either is loaded, since the modules are placed only once,
  // inside place_and_load, and must keep clear of both targets. The second load therefore calls
  // load_elf_module directly.
  std::uint64_t k = scan(0, Region::Kern, 0x200000);
  std::uint64_t r = scan(1, Region::Root);
  place_and_load(0, "[KERNEL]", k);
  load_elf_module(rig.module(1), "[ROOTTASK]", r);

  for (unsigned i = 0; i < 2; ++i)
    {
      // Fetched after the move, so this is the file's new place. The module's end is exclusive,
      // hence the -1 for the inclusive region.
      Module_ref m = rig.module(i);
      for (Region const &e : regions)
        EXPECT_FALSE(e.overlaps(Region(m.start, m.end - 1))) << describe_regions();
    }
}

TEST_F(Elf_loading, SegmentsMayLieOverModuleContentsThatMoveAwayFirst)
{
  // Linked where the image builder put the kernel's own file.
  const std::uint64_t own_file
    = Module_rig::default_image_start + Module_rig::bootstrap_size + 0x1000;
  Elf_spec kernel = kernel_elf();
  kernel.entry = own_file;
  kernel.segments = {{pt_load, 5, own_file, 0, pattern_bytes(0x1234), 0, 0x1000}};
  pack(build_elf(kernel));
  // Guards the premise: if the packer put the file elsewhere, the segment would no longer lie over
  // it and the test would pass without testing anything.
  ASSERT_EQ(rig.module(0).start, own_file) << "the packer's layout changed";

  // The module's own contents do not count as a collision, so the offset stays 0. Placing the
  // modules then moves the file away before the load writes over its old bytes.
  EXPECT_EQ(scan(0, Region::Kern, 0x200000), 0u);
  EXPECT_EQ(place_and_load(0, "[KERNEL]", 0), own_file);
  EXPECT_TRUE(bytes_equal(own_file, pattern_bytes(0x1234)));
}

TEST_F(Elf_loading, CollidingPieMovesDownToTheLowestFreeAlignedPlace)
{
  pack(build_elf(kernel_elf()), build_elf(pie_elf()));
  scan(0, Region::Kern, 0x200000);

  std::uint64_t offset = scan(1, Region::Root);
  // The offset is unsigned and a move down wraps modulo 2^64. Adding it to 0x3000000 still gives
  // 0x1000, and the text and data keep their distance of 0x2000.
  EXPECT_EQ(offset, 0x1000ull - 0x3000000ull);
  Region *text = region_at(0x1000);
  ASSERT_TRUE(text) << describe_regions();
  EXPECT_EQ(text->end(), 0x27ffu);
  EXPECT_EQ(text->type(), Region::Root);
  // The sub-type is 7 although the text segment's own flags are 5. The kernel's regions have
  // sub-type 0.
  EXPECT_EQ(text->sub_type(), 7);
  EXPECT_TRUE(text->flag());
  ASSERT_TRUE(region_at(0x3000));
  EXPECT_EQ(region_at(0x3000)->end(), 0x30ffu);

  rig.board.construct_mbi(0x1100000, internals);
  regions.merge_adjacent();
  EXPECT_EQ(load_elf_module(rig.module(1), "[ROOTTASK]", offset), 0x1040u);
  // The wrapped offset is printed as a signed number: 0x3000000 - 0x1000 = 0x2fff000, with a minus
  // in front.
  EXPECT_THAT(rig.console.out(),
              testing::EndsWith("\n  Loading rom/roottask (offset -0x2fff000)\n"));
  EXPECT_TRUE(bytes_equal(0x1000, pattern_bytes(0x1800)));
  EXPECT_TRUE(bytes_equal(0x3000, pattern_bytes(0x10, 3)));
}

TEST_F(Elf_loading, CollidingPieMovesUpWithAPlusOffset)
{
  pack(build_elf(kernel_elf()), build_elf(pie_elf(0x80000)));
  // Covers the linked place and everything below 1 MiB, so the lowest free place is 0x100000,
  // which is 0x80000 above the link address.
  regions.add(Region(0, 0xfffff, "firmware", Region::Arch));

  std::uint64_t offset = scan(1, Region::Root);
  EXPECT_EQ(offset, 0x80000u);
  rig.board.construct_mbi(0x1100000, internals);
  EXPECT_EQ(load_elf_module(rig.module(1), "[ROOTTASK]", offset), 0x100040u);
  EXPECT_THAT(rig.console.out(), testing::EndsWith("\n  Loading rom/roottask (offset +0x80000)\n"));
  EXPECT_TRUE(bytes_equal(0x100000, pattern_bytes(0x1800)));
}

TEST_F(Elf_loading, RelocatedKernelLandsOnA2MiBBoundary)
{
  Elf_spec kernel = pie_elf(); // 4 KiB segment alignment, linked over the bootstrapper
  pack(build_elf(kernel));

  // Without the minimum alignment the image would fit at 0x1000, as the root task does above;
  // 0x200000 makes the search pass over that.
  std::uint64_t offset = scan(0, Region::Kern, 0x200000);
  EXPECT_EQ(offset, 0x200000ull - 0x3000000ull);
  ASSERT_TRUE(region_at(0x200000)) << describe_regions();
  // A moved kernel does not get the flag, while a moved root task does.
  EXPECT_FALSE(region_at(0x200000)->flag());
}

TEST_F(Elf_loading, CollidingImageWithoutDynamicSectionStopsWithRegionOverlap)
{
  pack(build_elf(kernel_elf()), build_elf(pie_elf(Module_rig::default_image_start, false)));

  std::string out = fails([&] { scan(1, Region::Root); });
  EXPECT_NE(out.find("  New region for list regions:\t    [  3000000,   30017ff] {     1800}"
                     " Root   rom/roottask\n"
                     "  overlaps with:         \t    [  3000000,   300ffff] {    10000}"
                     " Boot   bootstrap\n"
                     "Regions of list 'regions'\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("\nregion overlap\n"), std::string::npos) << out;
}

// One image alone on a fresh board, scanned: its relocation offset.
std::uint64_t scan_alone(Module_rig &rig, unsigned kind, Elf_spec const &elf,
                         std::optional<std::string> reloc = std::nullopt)
{
  Pack_input in;
  in.modules.push_back(module_spec(kind, "rom/image", build_elf(elf)));
  in.modules.back().reloc = reloc;
  rig.pack(in);
  // As in the fixture's scan, a start value that no expected offset equals.
  std::uint64_t offset = 0x5a5a;
  scan_elf_module(rig.module(0), kind == Mod_info::Kernel ? Region::Kern : Region::Root, &offset, 0,
                  0);
  return offset;
}

TEST(Elf_relocation, RelocAttributeWithAValueMovesAFreeImage)
{
  struct Case
  {
    std::optional<std::string> reloc;
    std::uint64_t offset;
  };
  // At 0x800000 nothing is in the image's way, so only the attribute can cause the move. With "1"
  // it goes to the lowest free place, 0x1000.
  for (Case c : {Case{std::string("1"), 0x1000ull - 0x800000ull}, Case{std::string(""), 0},
                 Case{std::nullopt, 0}})
    {
      Module_rig rig;
      EXPECT_EQ(scan_alone(rig, Mod_info::Root_task, pie_elf(0x800000), c.reloc), c.offset)
        << (c.reloc ? "reloc='" + *c.reloc + "'" : "no reloc");
    }
}

TEST(Elf_relocation, ImageAcrossTwoRamBanksMoves)
{
  struct Case
  {
    std::uint64_t linked;
    std::uint64_t offset;
  };
  // The text spans 0x8ff000 to 0x9007ff and crosses 0x900000. The banks touch, yet a segment must
  // fit inside a single one. Linked at 0x800000, the image ends at 0x8020ff and stays.
  for (Case c : {Case{0x8ff000, 0x1000ull - 0x8ff000ull}, // its text runs into the next bank
                 Case{0x800000, 0}})
    {
      Module_rig rig;
      // Replaces the rig's single RAM bank with two. This has to happen before the scan, which
      // checks the segments against this list.
      ram.init(ram_storage, ram_list_capacity, "RAM");
      ram.add(Region(0, 0x8fffff, ".ram", Region::Ram));
      ram.add(Region(0x900000, 0x3fffffff, ".ram", Region::Ram));
      EXPECT_EQ(scan_alone(rig, Mod_info::Root_task, pie_elf(c.linked)), c.offset)
        << std::hex << c.linked;
    }
}

TEST_F(Elf_loading, ImageThatMustMoveButFindsNoRoomStopsTheScan)
{
  Elf_spec pie = pie_elf();
  // The data segment alone needs 0x40000000 bytes, and the text in front of it makes the image
  // larger than the RAM, so no place can be found.
  pie.segments[1].mem_size = 1ull << 30; // as large as all RAM
  pack(build_elf(kernel_elf()), build_elf(pie));
  std::string out = fails([&] { scan(1, Region::Root); });
  EXPECT_NE(out.find("  Scanning rom/roottask\nNot enough free memory to load binary\n"),
            std::string::npos)
    << out;
  EXPECT_EQ(region_at(0x3000000)->type(), Region::Boot) << "nothing reserved";
}

TEST_F(Elf_loading, LoadSegmentOfMemorySizeZeroIsIgnored)
{
  // Over the bootstrapper, yet it neither collides nor is reserved.
  Elf_spec kernel = kernel_elf();
  kernel.segments.push_back({pt_load, 6, 0x3000000, 0, {}, 0, 0x1000});
  pack(build_elf(kernel));
  EXPECT_EQ(scan(0, Region::Kern), 0u);
  for (Region const &r : regions)
    EXPECT_FALSE(r.type() == Region::Kern && r.begin() >= 0x3000000) << describe_regions();
}

TEST_F(Elf_loading, DynamicSectionOfMemorySizeZeroDoesNotMakeAnImageMovable)
{
  Elf_spec pie = pie_elf(Module_rig::default_image_start, false);
  // The header is present but has neither bytes nor a memory size, so the image counts as fixed
  // and its collision with the bootstrapper is fatal.
  pie.segments.push_back({pt_dynamic, 6, 0x3002000, 0, {}, 0, 8});
  pack(build_elf(kernel_elf()), build_elf(pie));
  std::string out = fails([&] { scan(1, Region::Root); });
  EXPECT_NE(out.find("\nregion overlap\n"), std::string::npos) << out;
}

TEST(Elf_copy, SegmentBytesArriveForAlignedAndUnalignedPlaces)
{
  // Sizes that leave a word and a byte tail after the 64-byte blocks.
  struct Case
  {
    std::uint64_t phys;
    std::size_t size;
  };
  // The first size is 4863 bytes: 75 blocks of 64, then 7 words and 7 single bytes. The second
  // starts at an odd address, and the third is shorter than one word.
  for (Case c :
       {Case{0x200000, 0x1234 + 64 * 3 + 8 + 3}, Case{0x200003, 0x1235}, Case{0x200008, 7}})
    {
      Module_rig rig;
      Elf_spec e;
      e.entry = c.phys;
      e.segments.push_back({pt_load, 5, c.phys, 0, pattern_bytes(c.size, 5), 0, 1});
      EXPECT_EQ(scan_alone(rig, Mod_info::Kernel, e), 0u);
      // Guard bytes, 8 on each side of the segment. They are laid after the scan and before the
      // load, so a copy that starts early or runs long shows up.
      std::memset(rig.memory.at(c.phys - 8), 0xee, c.size + 16);
      load_elf_module(rig.module(0), "[KERNEL]", 0);
      auto want = pattern_bytes(c.size, 5);
      EXPECT_EQ(std::memcmp(rig.memory.at(c.phys), want.data(), c.size), 0) << std::hex << c.phys;
      EXPECT_EQ(*rig.memory.at(c.phys - 1), 0xee);
      EXPECT_EQ(*rig.memory.at(c.phys + c.size), 0xee);
    }
}

TEST_F(Elf_loading, UnnamedModuleLoadsUnderTheFallbackAndUnknownName)
{
  pack(build_elf(kernel_elf()));
  Module_ref m = rig.module(0);
  // Changes only this local reference; the packed module keeps its name.
  m.name = nullptr;
  // Stands in for the scan: one region that covers both segments, which the load requires. The
  // load then names it after the module, or ".[Unknown]" when there is no name.
  regions.add(Region(0x200000, 0x21ffff, "reserved", Region::Kern));
  load_elf_module(m, "[KERNEL]", 0);
  EXPECT_NE(rig.console.out().find("  Loading [KERNEL]\n"), std::string::npos);
  EXPECT_STREQ(region_at(0x200000)->name(), ".[Unknown]");
}

TEST_F(Elf_loading, SegmentOutsideRamStopsTheLoad)
{
  pack(build_elf(kernel_elf()));
  // Moves the text to 0x40200000, beyond the 1 GiB of RAM. No region is reserved either, so the
  // message also shows that the RAM check comes before the region lookup.
  std::string out = fails([&] { load_elf_module(rig.module(0), "[KERNEL]", 0x40000000); });
  EXPECT_NE(out.find("To be loaded binary region is out of memory region.\n"
                     " Binary region: 40200000 - 40201234\n"
                     "  RAM: 0000000000000000 - 000000003fffffff: 1048576kB\n"
                     "Binary outside memory\n"),
            std::string::npos)
    << out;
}

TEST_F(Elf_loading, SegmentWithoutRegionStopsTheLoad)
{
  pack(build_elf(kernel_elf()));
  // There was no scan, so the segment lies in RAM but nothing is reserved for it.
  std::string out = fails([&] { load_elf_module(rig.module(0), "[KERNEL]", 0); });
  EXPECT_NE(out.find("could not find 200000\nRegions of list 'regions'\n"), std::string::npos)
    << out;
  EXPECT_NE(out.find("Oops: region for module not found\n\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------- bad files

struct Bad_file
{
  const char *what;
  void (*spoil)(std::vector<std::uint8_t> &file);
  const char *cause;
};

// Each entry damages one thing in an otherwise good kernel file. The wrapping values are chosen so
// that a plain sum looks harmless: a table offset of ~0 - 16 plus two headers of 56 bytes gives
// 0x5f, well inside the file.
const Bad_file bad_files[] = {
  {"not ELF", [](auto &f) { f[1] = 'X'; }, "no ELF executable"},
  {"shorter than its header", [](auto &f) { f.resize(40); }, "no ELF executable"},
  {"32-bit", [](auto &f) { f[4] = 1; }, "wrong ELF architecture"},
  {"big-endian", [](auto &f) { f[5] = 2; }, "wrong ELF architecture"},
  {"x86-64", [](auto &f) { patch<std::uint16_t>(f, 0x12, 62); }, "wrong ELF architecture"},
  {"table offset past the end",
   [](auto &f) { patch<std::uint64_t>(f, Elf_layout::e_phoff, f.size() - 8); },
   "program headers outside the file"},
  {"table offset wraps", [](auto &f) { patch<std::uint64_t>(f, Elf_layout::e_phoff, ~0ull - 16); },
   "program headers outside the file"},
  {"too many headers", [](auto &f) { patch<std::uint16_t>(f, Elf_layout::e_phnum, 0x4000); },
   "program headers outside the file"},
  {"headers too small", [](auto &f) { patch<std::uint16_t>(f, Elf_layout::e_phentsize, 32); },
   "program headers outside the file"},
  {"segment bytes past the end",
   [](auto &f) {
     // Leaves 16 bytes in the file for a segment that claims 0x1234.
     patch<std::uint64_t>(f, built_phdr(0) + Elf_layout::p_offset, f.size() - 16);
   },
   "segment outside the file"},
  {"segment offset wraps",
   [](auto &f) { patch<std::uint64_t>(f, built_phdr(1) + Elf_layout::p_offset, ~0ull - 8); },
   "segment outside the file"},
  {"file size above memory size",
   [](auto &f) { patch<std::uint64_t>(f, built_phdr(0) + Elf_layout::p_memsz, 0x1000); },
   "file size above memory size"},
  {"segment wraps",
   [](auto &f) {
     // Start 0xfffffffffffffeff plus the memory size 0x2000 wraps to 0x1eff. The first segment is
     // still good, so the check must reach the second one.
     patch<std::uint64_t>(f, built_phdr(1) + Elf_layout::p_paddr, ~0ull - 0x100);
   },
   "segment wraps the address space"},
};

// GoogleTest finds this by argument lookup and prints the entry's description in failure messages
// instead of its raw bytes.
void PrintTo(Bad_file const &bad, std::ostream *os) { *os << bad.what; }

class Bad_elf : public Elf_loading, public ::testing::WithParamInterface<Bad_file>
{};

TEST_P(Bad_elf, StopsTheScanNamingTheCause)
{
  auto file = build_elf(kernel_elf());
  GetParam().spoil(file);
  pack(file);
  std::string out = fails([&] { scan(0, Region::Kern, 0x200000); });
  EXPECT_NE(
    out.find(std::string("\nCould not gather load section infos (") + GetParam().cause + ")\n"),
    std::string::npos)
    << out;
  // Several entries spoil only the second segment, so this also shows that all headers are checked
  // before the first segment is reserved.
  EXPECT_EQ(region_at(0x200000), nullptr) << "reserved before the file was checked";
}

TEST_P(Bad_elf, StopsTheLoadNamingTheCause)
{
  auto file = build_elf(kernel_elf());
  GetParam().spoil(file);
  pack(file);
  // With the target reserved, the load has no other reason to stop than the bad file.
  regions.add(Region(0x200000, 0x21ffff, "reserved", Region::Kern));
  std::memset(rig.memory.at(0x200000), 0xee, 0x20);
  std::string out = fails([&] { load_elf_module(rig.module(0), "[KERNEL]", 0); });
  EXPECT_NE(out.find(std::string("Can't load module (") + GetParam().cause + ")\n\n"),
            std::string::npos)
    << out;
  EXPECT_EQ(*rig.memory.at(0x200000), 0xee) << "copied before the file was checked";
}

// Test names may hold only letters, digits and underscores, and must be unique: "32-bit" becomes
// "32_bit". Descriptions that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Files, Bad_elf, ::testing::ValuesIn(bad_files), [](auto const &info) {
  std::string n = info.param.what;
  for (char &c : n)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return n;
});

TEST_F(Elf_loading, OffsetThatWrapsASegmentStopsTheLoad)
{
  pack(build_elf(kernel_elf()));
  // The file is good; the offset alone causes the wrap. 0x200000 plus it gives 0xfffffffffffffeff,
  // and 0x1234 bytes from there run past the top of the address space.
  std::string out = fails([&] { load_elf_module(rig.module(0), "[KERNEL]", ~0ull - 0x200100); });
  EXPECT_NE(out.find("Can't load module (segment wraps the address space)\n"), std::string::npos)
    << out;
}

// ---------------------------------------------------------------- the walk

// The reader over the packed module where it lies, as the boot reads it.
Elf_file read_module(Module_ref const &m)
{
  Elf_file elf;
  // read_elf returns something false on success, hence the EXPECT_FALSE.
  EXPECT_FALSE(read_elf(m, &elf));
  return elf;
}

Elf_spec segment_zoo()
{
  Elf_spec e = kernel_elf();
  // Placed second so that a walk which stopped at a null header, or reported it, would upset
  // everything after it.
  e.segments.insert(e.segments.begin() + 1, {0, 7, 0x5000, 0, {}, 0x10, 8}); // PT_NULL
  e.segments.push_back({pt_dynamic, 6, 0x210000, 0, {}, 0x40, 8});
  e.segments.push_back({16, 4, 0x204000, 0, {}, 0x1000, 0x1000});
  e.segments.push_back({17, 4, 0x205000, 0, {}, 0xc0, 8});
  e.segments.push_back({6, 4, 0x200040, 0x1200040, {}, 0x38, 8}); // PT_PHDR
  return e;
}

TEST_F(Elf_loading, WalkReportsEveryNonNullHeaderWithItsKind)
{
  pack(build_elf(segment_zoo()));
  Elf_file const elf = read_module(rig.module(0));
  EXPECT_EQ(elf.entry(), 0x200100u);
  std::vector<Segment_info> seen;
  EXPECT_EQ(elf.for_each_segment([&](Segment_info const &seg) {
    seen.push_back(seg);
    return 0;
  }),
            0);

  std::vector<std::uint32_t> kinds;
  for (auto const &s : seen)
    kinds.push_back(s.kind);
  // The low bits hold the rights with read 1, write 2 and execute 4, so ELF's 5 stays 5 and 6
  // becomes 3. Load segments add 0x300. The class starts at bit 16: 1 for the dynamic section,
  // 0x10 and 0x11 for header types 16 and 17. The last header has rights only.
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{0x305, 0x303, 0x10003, 0x100001, 0x110001, 1}));
  EXPECT_EQ(seen[5].virt, 0x1200040u);
  EXPECT_EQ(seen[5].phys, 0x200040u);
  // Index 1 is the data segment, because the null header before it was not reported.
  EXPECT_EQ(seen[1].file_size, 0x100u);
  EXPECT_EQ(seen[1].mem_size, 0x2000u);
  EXPECT_EQ(seen[1].align, 0x10000u);
}

TEST_F(Elf_loading, NonZeroCallbackResultEndsTheWalk)
{
  pack(build_elf(segment_zoo()));
  unsigned seen = 0;
  EXPECT_EQ(read_module(rig.module(0)).for_each_segment([&](Segment_info const &) {
    return ++seen == 2 ? 7 : 0;
  }),
            7);
  // The callback's 7 comes back unchanged, and the four segments after the second are not visited.
  EXPECT_EQ(seen, 2u);
}

TEST_F(Elf_loading, ClassSearchFindsTheKernelPages)
{
  pack(build_elf(segment_zoo()));
  Elf_file const elf = read_module(rig.module(0));
  Segment_info info;
  ASSERT_TRUE(elf.find_class(Segment::class_kernel_info, &info));
  EXPECT_EQ(info.phys, 0x204000u);
  EXPECT_EQ(info.mem_size, 0x1000u);

  Segment_info options;
  ASSERT_TRUE(elf.find_class(Segment::class_kernel_options, &options));
  EXPECT_EQ(options.phys, 0x205000u);

  Segment_info none;
  EXPECT_FALSE(elf.find_class(0x12, &none));
}

TEST_F(Elf_loading, FirstCollisionPassesOverModuleContentsAndBootSubType5)
{
  // An array rather than a literal, since a compiler may merge equal literals into one object. The
  // module name is recognised by its address, so this region has to count as a collision.
  static const char same_text[] = ".Module"; // equal text, another object
  regions.add(Region(0x1000, 0x1fff, module_region_name, Region::Boot, 1));
  regions.add(Region(0x2000, 0x2fff, "firmware", Region::Boot, 5));
  regions.add(Region(0x3000, 0x3fff, same_text, Region::Boot, 2));
  regions.add(Region(0x4000, 0x4fff, "other", Region::Boot, 4));

  EXPECT_EQ(first_collision(Region(0x1000, 0x2fff)), nullptr);
  // The range touches all four regions. The first two are passed over, and of the other two the
  // lower one is returned.
  EXPECT_EQ(first_collision(Region(0x1800, 0x4800)), region_at(0x3000));
  EXPECT_EQ(first_collision(Region(0x4800, 0x4800)), region_at(0x4000));
  EXPECT_EQ(first_collision(Region(0x5000, 0x6000)), nullptr);
}

}
