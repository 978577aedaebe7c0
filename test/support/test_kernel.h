#pragma once
// Kernel images for host tests: kernel info pages and kernel options records
// laid out as a kernel holds them, and a kernel ELF file that carries them in
// one loadable segment, described once more by program headers of type 16
// and 17. Every byte the bootstrapper does not own holds a known fill, so a
// test can tell what was written.

#include <cstdint>
#include <string>
#include <vector>
#include "test/support/elf_builder.h"
#include "zq-bootstrap/kernel_info.h"

struct Kip_spec
{
  unsigned node = 0;
  std::uint64_t version = ZQ_KIP_VERSION; // the 64-bit word at 8
  std::uint32_t descriptor_offset = 0x400;
  std::uint8_t strings_position = 0x30; // strings at 0x300
  // The kernel's version text, then its features; the empty end string is added.
  std::vector<std::string> strings = {"test kernel"};
  bool magic = true;
  std::uint8_t fill = 0xa5; // every other byte
};
std::vector<std::uint8_t> make_kip(Kip_spec const &spec);

struct Options_spec
{
  unsigned node = 0;
  std::uint32_t magic = ZQ_KOPT_MAGIC;
  std::uint32_t version = ZQ_KOPT_VERSION;
  std::uint32_t flags = 0;
  std::uint8_t fill = 0x5a; // every other byte
};
std::vector<std::uint8_t> make_options(Options_spec const &spec);

struct Test_kernel_spec
{
  std::uint64_t base = 0x200000; // the first page: entry and code
  std::vector<Kip_spec> kips = {Kip_spec{}};
  std::vector<Options_spec> options = {Options_spec{}};
  bool kip_header = true;     // false: pages findable by their magic only
  bool options_header = true; // false: records right after each page
};

// Loaded image: [base, base + 4 KiB) code, then the info pages one after the
// other, then (with options_header) the options records in the next page.
// Without options_header every page is followed by a page holding its record.
struct Test_kernel
{
  std::uint64_t base;
  std::uint64_t entry;
  std::vector<std::uint64_t> kip_at;     // physical address of each page
  std::vector<std::uint64_t> options_at; // of each record
  std::vector<std::uint8_t> image;       // the loaded segment's bytes
  std::vector<std::uint8_t> file;        // the ELF file
};
Test_kernel build_test_kernel(Test_kernel_spec const &spec);
