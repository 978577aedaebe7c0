#pragma once
// Records shared with the kernel and the root task: the kernel info page, its
// memory descriptors, the kernel options record and the module information
// block. One definition for the bootstrapper, the simulator and the test
// payloads. All fields little-endian; the bootstrapper touches only the
// fields named here and leaves every other byte as the kernel image holds it.

#include <cstddef>
#include <cstdint>

// Kernel info page ("KIP"): a 4 KiB page inside the kernel image.
struct zq_kernel_info_t
{
  static constexpr std::uint32_t magic_value = 0x4BE6715A;   // "Zq", 0xE6, "K"
  static constexpr std::uint32_t version_value = 0x87004444; // bits 16-23 ignored
  static constexpr std::uint32_t version_mask = 0xff00ffff;
  static constexpr std::size_t fixed_size = 0x2F8; // 760
  static constexpr std::size_t page_size = 4096;

  // Field offsets.
  static constexpr std::size_t magic = 0x000;             // 32-bit
  static constexpr std::size_t version = 0x008;           // 32-bit (low half of a 64-bit word)
  static constexpr std::size_t version_strings = 0x010;   // 8-bit, in units of 16 bytes
  static constexpr std::size_t node = 0x019;              // 8-bit
  static constexpr std::size_t root_pager_entry = 0x048;  // 64-bit
  static constexpr std::size_t root_task_entry = 0x088;   // 64-bit
  static constexpr std::size_t descriptor_offset = 0x0AC; // 32-bit, >= 760
  static constexpr std::size_t user_pointer = 0x1C0;      // 64-bit: module information block
  static constexpr std::size_t platform_name = 0x1E0;     // 16 bytes, last always 0
  static constexpr std::size_t cpu_area = 0x1F8;          // identification registers

  unsigned char bytes[page_size];

  // The version strings: NUL-terminated, one after the other from 16 times
  // the byte at version_strings, ended by an empty string. The first is the
  // kernel's version text, the others name its features. The list ends at
  // the first empty string, and also before a string that has no NUL inside
  // the page: nothing past the page belongs to it.
  std::size_t version_strings_begin() const { return 16u * bytes[version_strings]; }

  // The length of the list's string at offset `at`; 0 where the list ends.
  // Walk with at += length + 1.
  std::size_t version_string_length(std::size_t at) const
  {
    for (std::size_t i = at; i < page_size; ++i)
      if (bytes[i] == 0)
        return i - at;
    return 0;
  }
};

// Memory descriptor, 16 bytes.
//   word 0: bits 0-3 type, 4-7 sub type, 8 flag, 10-63 first address (KiB aligned)
//   word 1: last address with the low 10 bits set
struct Memory_descriptor
{
  enum Type : std::uint64_t
  {
    Conventional = 1,
    Reserved = 2,
    Dedicated = 3,
    Info = 13,
    Bootloader = 14,
    Arch = 15,
  };

  std::uint64_t first;
  std::uint64_t last;

  std::uint64_t type() const { return first & 0xf; }
  std::uint64_t sub_type() const { return (first >> 4) & 0xf; }
  bool flag() const { return (first >> 8) & 1; }
  std::uint64_t start() const { return first & ~0x3ffull; }
  std::uint64_t end() const { return last; }
};
static_assert(sizeof(Memory_descriptor) == 16);

// Kernel options record, 192 bytes, one per node.
struct zq_kernel_options_t
{
  static constexpr std::uint32_t magic_value = 0x5A714B43; // "CKqZ"
  static constexpr std::uint32_t version_value = 4;
  static constexpr std::size_t size = 192;

  // Field offsets.
  static constexpr std::size_t magic = 0x00;               // 32-bit
  static constexpr std::size_t version = 0x04;             // 32-bit
  static constexpr std::size_t flags = 0x08;               // 32-bit
  static constexpr std::size_t kmemsize = 0x0C;            // 32-bit
  static constexpr std::size_t serial = 0x10;              // 28 bytes: serial-port description
  static constexpr std::size_t uart_clock = 0x18;          // 32-bit
  static constexpr std::size_t uart_baud = 0x1C;           // 32-bit
  static constexpr std::size_t uart_irq = 0x20;            // 16-bit, 0xFFFF none
  static constexpr std::size_t uart_reg_shift = 0x22;      // 8-bit
  static constexpr std::size_t uart_access = 0x23;         // 8-bit
  static constexpr std::size_t uart_base = 0x24;           // 64-bit
  static constexpr std::size_t cpu_release_address = 0x2C; // 64-bit, unaligned
  static constexpr std::size_t kdx_cmd = 0x34;             // 128 bytes
  static constexpr std::size_t tbuf_entries = 0xB4;        // 32-bit
  static constexpr std::size_t out_buf = 0xB8;             // 32-bit
  static constexpr std::size_t node = 0xBC;                // 32-bit

  static constexpr std::size_t serial_size = 28;
  static constexpr std::size_t kdx_cmd_max = 127;

  // Flag bits saying that a value field holds what the kernel's command line gave.
  static constexpr std::uint32_t flag_kmemsize = 0x20000;
  static constexpr std::uint32_t flag_tbuf_entries = 0x40000;
  static constexpr std::uint32_t flag_out_buf = 0x80000;
  static constexpr std::uint32_t flag_kdx_cmd = 0x800000;

  unsigned char bytes[size];
};
static_assert(sizeof(zq_kernel_options_t) == 192);

// Program header types the kernel uses for its pages.
constexpr std::uint32_t pt_kernel_info = 16;
constexpr std::uint32_t pt_kernel_options = 17;

// Module information block for the root task; starts on a 4 KiB boundary.
struct zqutil_zqmod
{
  std::uint64_t flags;   // kind: 1 kernel, 2 root pager, 3 root task, 0 other
  std::uint64_t start;   // first byte
  std::uint64_t end;     // just past the last byte
  std::uint64_t cmdline; // address inside the string area
};
static_assert(sizeof(zqutil_zqmod) == 32);

struct zqutil_zqmod_info
{
  std::uint64_t unused0[2];
  std::uint64_t mods_addr; // address of record 0 (block + 0x30)
  std::uint32_t mods_count;
  std::uint8_t unused1[20];
  // records follow, then the string area
};
static_assert(sizeof(zqutil_zqmod_info) == 0x30);
static_assert(offsetof(zqutil_zqmod_info, mods_addr) == 0x10);
static_assert(offsetof(zqutil_zqmod_info, mods_count) == 0x18);
