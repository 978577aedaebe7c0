// The checks of zqimage pack and zqimage check: each finding from a small
// image that shows it, sound images without any, and the bootstrapper's
// command line as a table of cases.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "test/support/elf_builder.h"
#include "modules/boot_modules.h"
#include "formats/module_image.h"
#include "sim/sim_board.h"
#include "hostlib/bare_image.h"
#include "hostlib/image_checks.h"
#include "hostlib/pe_image.h"
#include "test/support/test_kernel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Module contents live here for the whole run: a Packed_module only views them.
Bytes_view kept(Bytes contents)
{
  // A deque does not relocate its elements on push_back, so a view returned earlier stays valid
  // however many modules later tests add. Nothing is removed before the program ends.
  static std::deque<Bytes> store;
  store.push_back(std::move(contents));
  return store.back();
}

// The name doubles as the module's command line, and the contents are moved into the lasting store
// before the module views them. The index stays 0 here; image_of numbers the modules by their
// place in the list.
Packed_module module(unsigned kind, std::string const &name, Bytes contents,
                     Attributes attributes = {})
{
  Packed_module m{};
  m.kind = kind;
  m.name = name;
  m.cmdline = name;
  m.contents = kept(std::move(contents));
  m.attributes = std::move(attributes);
  return m;
}

// Builds an ELF file with one 64-byte segment whose physical address is also the entry point. It
// carries no kernel info page, which is why the modules test can use it as a kernel that lacks
// one.
Bytes program(std::uint64_t at)
{
  Elf_spec spec;
  spec.entry = at;
  spec.segments.push_back(Elf_segment{});
  spec.segments.back().phys = at;
  spec.segments.back().data = pattern_bytes(64);
  return build_elf(spec);
}

// Gives just the file's bytes. Tests that also need the base or the places of the page and the
// options record call build_test_kernel themselves.
Bytes kernel(Test_kernel_spec const &spec = {}) { return build_test_kernel(spec).file; }

// Takes the modules by value, so the numbering below changes copies and a test can use one named
// module in several images.
Packed_image image_of(std::vector<Packed_module> modules, std::string cmdline = "")
{
  Packed_image image{};
  // Both fields must be nonzero: 0 means the image's own start and draws a finding for each, which
  // would upset tests that expect an exact number of findings.
  image.end_of_bootstrapper = image.attr_offset = 0x20000; // past the bootstrapper, as packed
  // Findings name a module by this index, as in "module 0 'roottask'", so it has to follow the
  // order in the list.
  for (unsigned i = 0; i < modules.size(); ++i)
    modules[i].index = i;
  image.modules = std::move(modules);
  image.bootstrap_cmdline = std::move(cmdline);
  return image;
}

// kernel, root pager, root task, a data module: what a boot needs.
std::vector<Packed_module> sound_modules(Bytes kernel_file = kernel())
{
  // The kernel comes first because a root task placed before it is itself a finding. The data
  // module comes last, so that limits_of_the_lists can drop it with pop_back.
  return {module(Mod_info::Kernel, "ombrel", std::move(kernel_file)),
          module(Mod_info::Root_pager, "anchor", program(0x1000000)),
          module(Mod_info::Root_task, "roottask", program(0x2000000)),
          module(Mod_info::Ordinary, "rom/config", Bytes{'x'})};
}

// Comparing this text with "" instead of testing for an empty list makes a failing test print the
// findings themselves.
std::string joined(std::vector<std::string> const &findings)
{
  std::string all;
  for (std::string const &f : findings)
    all += f + "\n";
  return all;
}

TEST(Image_checks, sound_images_have_no_findings)
{
  // Without either header the page has to be found by its magic and the options record looked for
  // after the page, so this spec covers the fallback searches on a sound kernel.
  Test_kernel_spec magic_only;
  magic_only.kip_header = false;
  magic_only.options_header = false;
  Test_kernel_spec two_nodes;
  two_nodes.kips = {Kip_spec{}, Kip_spec{}};
  two_nodes.kips[1].node = 1;
  // The records stand in the opposite order to the pages: the first belongs to node 1, the second
  // to node 0. A check that took the first record instead of matching the node would fail here.
  two_nodes.options = {Options_spec{}, Options_spec{}};
  two_nodes.options[0].node = 1;
  two_nodes.options[1].node = 0;
  for (Test_kernel_spec const &spec : {Test_kernel_spec{}, magic_only, two_nodes})
    {
      Packed_image image = image_of(sound_modules(kernel(spec)), "-modaddr 0x2000000 -wait");
      EXPECT_EQ(joined(check_image(image)), "");
    }
  // A kernel alone is enough for the checks: the boot warns of the rest.
  EXPECT_EQ(joined(check_image(image_of({module(Mod_info::Kernel, "k", kernel())}))), "");
}

// An address of the image info record at the image's start: a warning,
// since only the load address 0 makes the boot stop on it.
TEST(Image_checks, info_record_addresses_at_the_image_start)
{
  // The expected texts stand in the order the findings come in: end of bootstrapper first,
  // attribute block second. The last case sets both fields to 0 and so expects both.
  struct Case
  {
    std::uint64_t end, attributes;
    std::vector<const char *> findings;
  } const cases[] = {
    {0, 0x20000, {"gives the image's own start as the end of the bootstrapper"}},
    {0x20000, 0, {"gives the image's own start as the image attribute block"}},
    {0, 0, {"as the end of the bootstrapper", "as the image attribute block"}},
  };
  for (Case const &c : cases)
    {
      Packed_image image = image_of(sound_modules());
      image.end_of_bootstrapper = c.end;
      image.attr_offset = c.attributes;
      std::vector<std::string> findings = check_image(image);
      // The loop below indexes the expected texts by the position of the finding, so the counts
      // must agree before it runs.
      ASSERT_EQ(findings.size(), c.findings.size()) << joined(findings);
      for (std::size_t i = 0; i < findings.size(); ++i)
        {
          EXPECT_NE(findings[i].find(c.findings[i]), std::string::npos) << findings[i];
          EXPECT_NE(findings[i].find("loaded at address 0 the boot stops with \"bootstrap ELF "
                                     "file post-processing did not run\""),
                    std::string::npos)
            << findings[i];
        }
    }
}

// The type of value sets how many bytes are overwritten, here two. The file is taken by value, so
// the caller's bytes stay as they were.
Bytes patched(Bytes file, std::size_t at, std::uint16_t value)
{
  patch(file, at, value);
  return file;
}

TEST(Image_checks, modules)
{
  Packed_module ombrel = module(Mod_info::Kernel, "ombrel", kernel());
  Packed_module task = module(Mod_info::Root_task, "roottask", program(0x2000000));
  Packed_module config = module(Mod_info::Ordinary, "rom/config", Bytes{'x'});
  // The copy views the same stored contents as ombrel; the attributes alone differ. Nodes 1-3
  // leave out node 0, so the image has a kernel but none for the node that is checked.
  Packed_module other_node = ombrel;
  other_node.attributes = {{"nodes", "1-3"}};
  Packed_module bad_nodes = config;
  // The part before the colon is a valid range of one node. The finding quotes "x", so a good
  // first part does not excuse a bad later one.
  bad_nodes.attributes = {{"nodes", "1-1:x"}};
  Packed_module text_kernel = module(Mod_info::Kernel, "ombrel", Bytes(100, 'k'));
  // Offset 0x12 of an ELF header is the 16-bit machine field, and 62 is x86-64. The rest of the
  // file remains a well-formed ELF, so the refusal comes from the architecture.
  Packed_module x86_task
    = module(Mod_info::Root_task, "roottask", patched(program(0x2000000), 0x12, 62));
  // A valid ELF executable, so it gets past the test that stops text_kernel and fails later, in
  // the search for the info page.
  Packed_module no_kip = module(Mod_info::Kernel, "ombrel", program(0x200000));

  struct Case
  {
    const char *what;
    std::vector<Packed_module> modules;
    const char *finding;
  } const cases[] = {
    {"no kernel", {task, config}, "no kernel module; the boot cannot start a kernel"},
    {"kernel of another node", {other_node, task}, "no kernel module belongs to node 0"},
    {"root task first", {task, ombrel}, "module 0 'roottask' (roottask) comes before the kernel"},
    {"invalid nodes item",
     {ombrel, bad_nodes},
     "module 1 'rom/config': the nodes rule refuses its \"nodes\" value (Invalid 'nodes' range: x)"},
    {"kernel not ELF", {text_kernel}, "the boot refuses the file (no ELF executable)"},
    {"root task not AArch64",
     {ombrel, x86_task},
     "module 1 'roottask' (roottask): the boot refuses the file (wrong ELF architecture)"},
    {"kernel without info page", {no_kip}, "no kernel info page"},
  };
  // Several of these images lack more than one thing, so the expected text is searched for among
  // the joined findings and further findings are allowed.
  for (Case const &c : cases)
    {
      std::string findings = joined(check_image(image_of(c.modules)));
      EXPECT_NE(findings.find(c.finding), std::string::npos) << c.what << ":\n" << findings;
    }
}

TEST(Image_checks, kernel_pages_where_the_boot_looks)
{
  // Each spec changes a sound kernel in one respect, or two for bad_magic_after_page, and the loop
  // below then demands exactly one finding or none. A single fault must therefore not set off
  // follow-up findings.
  Test_kernel_spec no_page_for_node_0;
  no_page_for_node_0.kips[0].node = 1;
  Test_kernel_spec old_version;
  old_version.kips[0].version = 0x87004443;
  Test_kernel_spec ignored_version_bits;
  // Differs from the accepted 0x87004444 in bits 16 to 23 alone (ab instead of 00), which the
  // version check ignores. The old version 0x87004443 differs in the lowest digit, which counts.
  ignored_version_bits.kips[0].version = 0x87ab4444;
  Test_kernel_spec no_record_for_node_0;
  no_record_for_node_0.options[0].node = 1;
  Test_kernel_spec bad_magic;
  bad_magic.options[0].magic = 0x12345678;
  // Copied after the magic was spoiled, so it keeps the wrong magic and also loses the header. The
  // record is then looked for after the info page and the same stop text is expected.
  Test_kernel_spec bad_magic_after_page = bad_magic;
  bad_magic_after_page.options_header = false;
  Test_kernel_spec version_3;
  version_3.options[0].version = 3;
  Test_kernel_spec descriptors_in_fixed_part;
  // 0x2f0 is 752, eight bytes short of the fixed part's 760, while 0x2f8 is exactly 760 and so the
  // lowest offset accepted. The two specs pin both sides of that limit.
  descriptors_in_fixed_part.kips[0].descriptor_offset = 0x2f0;
  Test_kernel_spec descriptors_after_fixed_part;
  descriptors_after_fixed_part.kips[0].descriptor_offset = 0x2f8;

  struct Case
  {
    const char *what;
    Test_kernel_spec spec;
    const char *finding; // nullptr: none
  } const cases[] = {
    {"no page for node 0", no_page_for_node_0, "holds no page for node 0"},
    {"old version", old_version, "\"cannot load kernels other than Ombrel\""},
    {"ignored version bits", ignored_version_bits, nullptr},
    {"no record for node 0", no_record_for_node_0, "\"Cannot find node in kernel options page\""},
    {"descriptor offset in the fixed part", descriptors_in_fixed_part,
     "has the descriptor offset 0x2f0 (at 0xAC), inside the page's fixed part: set it to 0x2F8 "
     "(760) or more; the boot stops with the assertion"},
    {"descriptor offset after the fixed part", descriptors_after_fixed_part, nullptr},
    {"options magic", bad_magic,
     "no kernel options record at 0x202000: its magic is 0x12345678, not 0x5a714b43; the boot "
     "stops with \"Could not find kernel options page\""},
    {"options magic after the page", bad_magic_after_page,
     "\"Could not find kernel options page\""},
    {"options version", version_3, "has version 3, not 4"},
  };
  for (Case const &c : cases)
    {
      std::vector<std::string> findings = check_image(image_of(sound_modules(kernel(c.spec))));
      if (!c.finding)
        EXPECT_TRUE(findings.empty()) << c.what << ":\n" << joined(findings);
      else
        {
          ASSERT_EQ(findings.size(), 1u) << c.what << ":\n" << joined(findings);
          EXPECT_NE(findings[0].find(c.finding), std::string::npos)
            << c.what << ": " << findings[0];
        }
    }
}

// The kernel's loadable segment cut short to its first size bytes.
Bytes loaded_part_cut(Bytes file, std::uint64_t size)
{
  // Both sizes have to shrink together: with the file size alone cut, the segment would still
  // claim its old memory range, and with the memory size alone cut, it would hold more file bytes
  // than memory. The bytes themselves stay in the file.
  patch<std::uint64_t>(file, built_phdr(0) + Elf_layout::p_filesz, size);
  patch<std::uint64_t>(file, built_phdr(0) + Elf_layout::p_memsz, size);
  return file;
}

// Where the kernel's headers point outside its loaded memory, the boot reads
// nothing there and stops with the text of the search that found nothing;
// the check quotes that very text for the same kernel.
TEST(Image_checks, pages_outside_the_kernel_as_the_boot_sees_them)
{
  Test_kernel const k = build_test_kernel({});
  // The first address after the loaded segment. A page placed here has no byte in the kernel's
  // memory, whereas a record at end - 0x40 begins inside and runs out of it.
  std::uint64_t const end = k.base + k.image.size();
  Bytes page_outside = k.file;
  // Program header 1 describes the info pages and program header 2 the options records. Moving the
  // physical address changes where the boot looks, not where the data lies.
  patch<std::uint64_t>(page_outside, built_phdr(1) + Elf_layout::p_paddr, end);
  Bytes record_across_the_end = k.file;
  patch<std::uint64_t>(record_across_the_end, built_phdr(2) + Elf_layout::p_paddr,
                       end - 0x40);
  Test_kernel_spec no_options_header;
  no_options_header.options_header = false;
  Test_kernel const n = build_test_kernel(no_options_header);
  Test_kernel_spec magic_only;
  magic_only.kip_header = false;
  Test_kernel const m = build_test_kernel(magic_only);

  // The two cut kernels end at chosen points. The first stops right where the options record would
  // begin, so its info page is whole. The second keeps 0x200 (512) bytes of the page: the magic is
  // there, but not the 760 bytes of the fixed part.
  struct Case
  {
    const char *what;
    Bytes file;
    const char *stop;
  } const cases[] = {
    {"info page past the end", page_outside, "No KIP found!"},
    {"options record across the end", record_across_the_end,
     "Cannot find node in kernel options page"},
    {"kernel ending with its info page", loaded_part_cut(n.file, n.options_at[0] - n.base),
     "Could not find kernel options page"},
    {"magic page cut by the end", loaded_part_cut(m.file, m.kip_at[0] - m.base + 0x200),
     "could not find kernel info page, maybe your kernel is too old"},
  };
  for (Case const &c : cases)
    {
      // A kernel alone is a sound image for the checks, so the one finding demanded here comes
      // from the altered kernel.
      std::vector<std::string> findings
        = check_image(image_of({module(Mod_info::Kernel, "ombrel", c.file)}));
      ASSERT_EQ(findings.size(), 1u) << c.what << ":\n" << joined(findings);
      EXPECT_NE(findings[0].find(std::string("the boot stops with \"") + c.stop + "\""),
                std::string::npos)
        << c.what << ": " << findings[0];

      // A new board for each case keeps the serial text of one boot apart from the next. The same
      // file that was checked above is now packed and booted, so the quoted text is compared with
      // what the boot really prints.
      auto board = std::make_unique<Sim_board>(Sim_board_config{});
      Pack_input input;
      input.modules = {{Mod_info::Kernel, "ombrel", "ombrel", c.file, {}, {}, {}}};
      board->load_image(pack_image(make_bare_image(), input));
      ASSERT_EQ(board->boot(), Sim_board::Outcome::Reset) << c.what;
      std::string const serial = board->serial_lines();
      EXPECT_NE(serial.find("lies outside the kernel's memory\n"), std::string::npos) << serial;
      // The line breaks on both sides make the stop text match as a whole line, just as the
      // quotation marks do in the finding above. A longer or shorter message would not pass.
      EXPECT_NE(serial.find(std::string("\n") + c.stop + "\n"), std::string::npos) << serial;
    }
}

TEST(Image_checks, bootstrapper_command_line)
{
  // The cases that quote what the boot reads show that parsing ends at the first character that
  // does not fit: "-mem=1M@4Mz" gives 1 MiB at 4 MiB, that is 0x100000@0x400000, and the left-over
  // "z" is the finding. Option names match by their beginning, so "-waitx" still acts as "-wait".
  struct Case
  {
    const char *cmdline;
    const char *finding; // nullptr: none
  } const cases[] = {
    {"", nullptr},
    {"-modaddr 0x2000000 -wait -noserial", nullptr},
    {"-modaddr=0x2000000", nullptr},
    {"-mem=512M@0 -mem=0x100000K@0x40000000", nullptr},
    {"-maxmem=512 -presetmem=0xa5", nullptr},
    {"-reservefw -passfdt", nullptr},
    {"-passfdt=1", "'-passfdt=1' counts as \"-passfdt\""},
    {"-modadr 0x2000000", "'-modadr' is no option of the bootstrapper"},
    {"-nokdx", "kernel options go in the kernel module's command line"},
    {"wait", "'wait' is no option; the boot ignores it"},
    {"-waitx", "'-waitx' counts as \"-wait\""},
    {"-noserial2", "'-noserial2' counts as \"-noserial\""},
    {"-maxmem=0x100", "is not -maxmem=N with N decimal MiB"},
    {"-maxmem=", "is not -maxmem=N"},
    {"-mem=512m@0", "'-mem=512m@0' is not -mem=SIZE@START"},
    {"-mem=0@0", "is not -mem=SIZE@START"},
    {"-mem=512M", "is not -mem=SIZE@START"},
    {"-mem=512M@0x1000x", "is not -mem=SIZE@START; the boot reads 0x20000000@0x1000"},
    {"-mem=1M@4Mz", "is not -mem=SIZE@START; the boot reads 0x100000@0x400000"},
    {"-modaddr", "'-modaddr' has no address in C notation; the boot reads 0x0"},
    {"-modaddr 0x2000000z", "has no address in C notation; the boot reads 0x2000000"},
    {"-modaddr:0x2000000", "is not -modaddr ADDR or -modaddr=ADDR"},
    {"-modaddr -1", "stops the boot"},
    {"-presetmem=zz", "is not -presetmem=B with B in C notation"},
  };
  for (Case const &c : cases)
    {
      std::vector<std::string> findings = check_bootstrap_cmdline(c.cmdline);
      if (!c.finding)
        EXPECT_TRUE(findings.empty()) << c.cmdline << ":\n" << joined(findings);
      else
        {
          // One finding per case also means that the word after an unknown option is not reported
          // by itself: "-modadr 0x2000000" yields a finding for the option and none for the
          // address.
          ASSERT_EQ(findings.size(), 1u) << c.cmdline << ":\n" << joined(findings);
          EXPECT_NE(findings[0].find(c.finding), std::string::npos)
            << c.cmdline << ": " << findings[0];
        }
    }
}

}

// Each capacity the boot meets, at the count where it is met, with the text
// the boot then stops with; one module fewer meets none of them.
TEST(Image_checks, limits_of_the_lists)
{
  // The kernel, root pager and root task add 3 to each count: 124 gives 127 modules, the most
  // without a finding, and 125 gives 128. 254 gives 257, the first count past 256, and 295 gives
  // 298, which with three further entries needs 301 of 300 regions. 200 lies between 128 and 256,
  // so it meets the module list's limit alone.
  struct Case
  {
    std::size_t data_modules; // besides kernel, root pager and root task
    std::vector<const char *> findings;
  } const cases[] = {
    {124, {}},
    {125, {"128 modules fill the module list's 128 records: on the Raspberry Pi 5"}},
    {197,
     {"200 modules, the module list holds 128 records: the boot stops with the assertion "
      "\"mbi->mods_count <= 128\""}},
    {254,
     {"257 modules, the module placement sorts at most 256",
      "257 modules, the module list holds 128"}},
    {295,
     {"298 modules take 301 of the 300 entries of the regions list",
      "298 modules, the module placement sorts at most 256",
      "298 modules, the module list holds 128"}},
  };
  for (Case const &c : cases)
    {
      std::vector<Packed_module> modules = sound_modules();
      // Removes the data module, leaving the three modules the counts are based on.
      modules.pop_back();
      // The added modules share one name; the case of 124 shows that repeated names draw no
      // finding.
      for (std::size_t i = 0; i < c.data_modules; ++i)
        modules.push_back(module(Mod_info::Ordinary, "m", Bytes{'x'}));
      std::vector<std::string> findings = check_image(image_of(std::move(modules)));
      ASSERT_EQ(findings.size(), c.findings.size()) << c.data_modules << ":\n" << joined(findings);
      for (std::size_t i = 0; i < findings.size(); ++i)
        EXPECT_NE(findings[i].find(c.findings[i]), std::string::npos) << findings[i];
    }

  // 128 modules are one too many only where the board adds a record of its
  // own: the Pi 5 always, the Pi 3/4 with -passfdt.
  struct Boards_case
  {
    // With no board named, the finding is expected as if a Pi 5 could be meant. With several, one
    // board that adds a record is enough, as {"rpi3", "rpi5"} shows.
    std::vector<std::string> boards;
    const char *cmdline;
    bool finding;
  } const for_boards[] = {
    {{}, "", true},
    {{"rpi5"}, "", true},
    {{"rpi3", "rpi4"}, "", false},
    {{"rpi3"}, "-passfdt", true},
    {{"rpi3", "rpi5"}, "", true},
  };
  Board_catalogue const catalogue = Board_catalogue::read(ZQ_SOURCE_DIR "/hostlib/boards.json");
  for (Boards_case const &c : for_boards)
    {
      std::vector<Packed_module> modules = sound_modules();
      // Fills the list up to exactly its capacity. The starting index is read once, so the growing
      // list does not disturb the count.
      for (std::size_t i = modules.size(); i < module_list_capacity; ++i)
        modules.push_back(module(Mod_info::Ordinary, "m", Bytes{'x'}));
      std::string const findings = joined(check_image(image_of(modules, c.cmdline), c.boards, &catalogue));
      EXPECT_EQ(findings.find("128 modules fill the module list's 128 records") != std::string::npos,
                c.finding)
        << c.boards.size() << " " << c.cmdline << ":\n" << findings;
    }

  // RAM banks: 33 that touch merge into one; 33 apart do not fit.
  std::string touching, apart;
  // Each bank is 4 KiB. Steps of 0x1000 make one run from 0 to 0x20fff, while steps of 0x2000
  // leave a 4 KiB hole after each bank, so 33 banks remain, one more than the list holds. The
  // start addresses are written in decimal, such as 4096 for the second touching bank.
  for (unsigned i = 0; i < 33; ++i)
    {
      touching += " -mem=4K@" + std::to_string(0x1000 * i);
      apart += " -mem=4K@" + std::to_string(0x2000 * i);
    }
  // The limit applies to banks after merging, not to the number of -mem= options: this command
  // line has 33 options too and must pass.
  EXPECT_EQ(joined(check_image(image_of(sound_modules(), touching))), "");
  EXPECT_NE(joined(check_image(image_of(sound_modules(), apart)))
              .find("33 separate -mem= banks, the RAM list holds 32: the boot stops with "
                    "\"Bootstrap: add_nolimitcheck: Region overflow\""),
            std::string::npos);
}
