/* The records the Zq bootstrapper shares with the kernel and the root task:
 * the kernel info page, its memory descriptors, the kernel options record and
 * the module information block. One definition, in C99 and C++ alike, for the
 * bootstrapper, its host tools, the test payloads and every kernel built
 * against it (pkg-config --cflags zq-bootstrap).
 *
 * Every field is little-endian, as every processor that boots this way is.
 * The bootstrapper reads or writes only the fields named here; the reserved_*
 * bytes belong to the kernel and stay as its file holds them.
 * docs/kernel-contract.md says how the records are found, what the
 * bootstrapper writes into them and what the kernel finds at entry. */
#ifndef ZQ_BOOTSTRAP_KERNEL_INFO_H
#define ZQ_BOOTSTRAP_KERNEL_INFO_H

#include <stddef.h>
#include <stdint.h>

/* Compile-time checks of the layout, in C99 (no _Static_assert) and C++. */
#ifdef __cplusplus
#define ZQ_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#else
#define ZQ_LAYOUT_CHECK(name, condition) typedef char zq_layout_check_##name[(condition) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ELF program header types through which the bootstrapper finds the pages. */
#define ZQ_PT_KERNEL_INFO 16u    /* the kernel info pages, one per node */
#define ZQ_PT_KERNEL_OPTIONS 17u /* the kernel options records, one per node */

/* Kernel info page ("KIP"): one 4 KiB page per node inside the kernel's
 * loaded memory. This structure is its fixed part; the version strings and
 * the memory descriptors lie behind it, where the kernel's own fields put
 * them (version_strings, descriptor_offset). */
#define ZQ_KIP_PAGE_SIZE 4096u
#define ZQ_KIP_MAGIC 0x4BE6715Au /* the bytes "Zq", 0xE6, "K" */
/* The only kernel version the bootstrapper starts; bits 16-23 are not
 * compared. */
#define ZQ_KIP_VERSION 0x87004444u
#define ZQ_KIP_VERSION_MASK 0xFF00FFFFu

typedef struct zq_kernel_info_t
{
  uint32_t magic; /* 0x000 ZQ_KIP_MAGIC; searched for without a program header */
  uint8_t reserved_004[4];
  uint64_t version;        /* 0x008 the low 32 bits must match ZQ_KIP_VERSION */
  uint8_t version_strings; /* 0x010 where the version strings begin, in 16-byte units */
  uint8_t reserved_011[8];
  uint8_t node; /* 0x019 the node the page belongs to */
  uint8_t reserved_01a[46];
  uint64_t root_pager_entry; /* 0x048 written: 0 without a root pager */
  uint8_t reserved_050[56];
  uint64_t root_task_entry; /* 0x088 written: 0 without a root task */
  uint8_t reserved_090[28];
  uint32_t descriptor_offset; /* 0x0AC where the memory descriptors begin, >= 0x2F8 */
  uint8_t reserved_0b0[272];
  uint64_t user_pointer; /* 0x1C0 written: the module information block */
  uint8_t reserved_1c8[24];
  char platform_name[16]; /* 0x1E0 written: "rpi", NUL-padded */
  uint8_t reserved_1f0[8];
  /* 0x1F8 written: the boot processor's identification registers, see
   * ZQ_KIP_CPU_*; the words at 0x220, 0x290, 0x298, 0x2A0 and 0x2E0 are
   * the kernel's. */
  uint64_t cpu_area[32];
} zq_kernel_info_t;

/* Indices of the identification registers in cpu_area. */
enum zq_kip_cpu_register
{
  ZQ_KIP_CPU_MIDR_EL1 = 0,
  ZQ_KIP_CPU_MPIDR_EL1 = 1,
  ZQ_KIP_CPU_REVIDR_EL1 = 2,
  ZQ_KIP_CPU_ID_PFR0_EL1 = 3,
  ZQ_KIP_CPU_ID_PFR1_EL1 = 4,
  ZQ_KIP_CPU_ID_DFR0_EL1 = 6,
  ZQ_KIP_CPU_ID_AFR0_EL1 = 7,
  ZQ_KIP_CPU_ID_MMFR0_EL1 = 8,
  ZQ_KIP_CPU_ID_MMFR1_EL1 = 9,
  ZQ_KIP_CPU_ID_MMFR2_EL1 = 10,
  ZQ_KIP_CPU_ID_MMFR3_EL1 = 11,
  ZQ_KIP_CPU_ID_ISAR0_EL1 = 12,
  ZQ_KIP_CPU_ID_ISAR1_EL1 = 13,
  ZQ_KIP_CPU_ID_ISAR2_EL1 = 14,
  ZQ_KIP_CPU_ID_ISAR3_EL1 = 15,
  ZQ_KIP_CPU_ID_ISAR4_EL1 = 16,
  ZQ_KIP_CPU_ID_ISAR5_EL1 = 17,
  ZQ_KIP_CPU_ID_ISAR6_EL1 = 18,
  ZQ_KIP_CPU_ID_AA64DFR0_EL1 = 22,
  ZQ_KIP_CPU_ID_AA64DFR1_EL1 = 23,
  ZQ_KIP_CPU_ID_AA64ISAR0_EL1 = 24,
  ZQ_KIP_CPU_ID_AA64ISAR1_EL1 = 25,
  ZQ_KIP_CPU_ID_AA64ISAR2_EL1 = 26,
  ZQ_KIP_CPU_ID_AA64MMFR0_EL1 = 27,
  ZQ_KIP_CPU_ID_AA64MMFR1_EL1 = 28,
  ZQ_KIP_CPU_ID_AA64PFR0_EL1 = 30,
  ZQ_KIP_CPU_ID_AA64PFR1_EL1 = 31
};

ZQ_LAYOUT_CHECK(kip_version, offsetof(zq_kernel_info_t, version) == 0x008);
ZQ_LAYOUT_CHECK(kip_version_strings, offsetof(zq_kernel_info_t, version_strings) == 0x010);
ZQ_LAYOUT_CHECK(kip_node, offsetof(zq_kernel_info_t, node) == 0x019);
ZQ_LAYOUT_CHECK(kip_root_pager_entry, offsetof(zq_kernel_info_t, root_pager_entry) == 0x048);
ZQ_LAYOUT_CHECK(kip_root_task_entry, offsetof(zq_kernel_info_t, root_task_entry) == 0x088);
ZQ_LAYOUT_CHECK(kip_descriptor_offset, offsetof(zq_kernel_info_t, descriptor_offset) == 0x0AC);
ZQ_LAYOUT_CHECK(kip_user_pointer, offsetof(zq_kernel_info_t, user_pointer) == 0x1C0);
ZQ_LAYOUT_CHECK(kip_platform_name, offsetof(zq_kernel_info_t, platform_name) == 0x1E0);
ZQ_LAYOUT_CHECK(kip_cpu_area, offsetof(zq_kernel_info_t, cpu_area) == 0x1F8);
ZQ_LAYOUT_CHECK(kip_size, sizeof(zq_kernel_info_t) == 0x2F8); /* 760 */

/* The version strings: NUL-terminated, one after the other from 16 times
 * version_strings bytes into the page, ended by an empty string. The first is
 * the kernel's version text, the others name its features ("arm:hyp": enter
 * in EL2; "utest_opts=...": a placeholder the bootstrapper fills). The list
 * also ends before a string that has no NUL inside the page. The helpers
 * read the page byte by byte, so they serve a page on any address. */
static inline size_t zq_kip_version_strings_begin(const zq_kernel_info_t *kip)
{
  return 16u * ((const unsigned char *)kip)[offsetof(zq_kernel_info_t, version_strings)];
}

/* The length of the list's string `at` bytes into the page, where it ends
 * within the page's first `size` bytes (at most ZQ_KIP_PAGE_SIZE); 0 where
 * the list ends or no string ends there. */
static inline size_t zq_kip_version_string_length_within(const zq_kernel_info_t *kip, size_t at,
                                                         size_t size)
{
  const unsigned char *page = (const unsigned char *)kip;
  size_t i;
  for (i = at; i < size && i < ZQ_KIP_PAGE_SIZE; ++i)
    if (page[i] == 0)
      return i - at;
  return 0;
}

/* The length of the list's string `at` bytes into the page; 0 where the list
 * ends. Walk with at += length + 1. */
static inline size_t zq_kip_version_string_length(const zq_kernel_info_t *kip, size_t at)
{
  return zq_kip_version_string_length_within(kip, at, ZQ_KIP_PAGE_SIZE);
}

/* Where the feature strings begin: past the first string, the kernel's
 * version text, whatever it holds (an empty one too). Walk them like the
 * version strings. */
static inline size_t zq_kip_feature_strings_begin(const zq_kernel_info_t *kip)
{
  size_t const at = zq_kip_version_strings_begin(kip);
  return at + zq_kip_version_string_length(kip, at) + 1;
}

/* Memory descriptor, 16 bytes, in the info page from descriptor_offset on:
 *   first: bits 0-3 type, 4-7 sub type, 8 flag, 10-63 first address (KiB aligned)
 *   last:  last address, inclusive, with the low 10 bits set
 * The list has neither a count nor an end marker: slots the bootstrapper
 * does not write keep what the kernel's file holds there. */
typedef struct zq_memory_descriptor_t
{
  uint64_t first;
  uint64_t last;
} zq_memory_descriptor_t;
ZQ_LAYOUT_CHECK(memory_descriptor_size, sizeof(zq_memory_descriptor_t) == 16);

enum zq_memory_type
{
  ZQ_MEMORY_CONVENTIONAL = 1, /* RAM */
  ZQ_MEMORY_RESERVED = 2,     /* the kernel's segments */
  ZQ_MEMORY_DEDICATED = 3,    /* the root pager's segments */
  ZQ_MEMORY_INFO = 13,
  ZQ_MEMORY_BOOTLOADER = 14, /* the root task, the modules, the module list */
  ZQ_MEMORY_ARCH = 15        /* kept by the board (the Pi 3/4 spin table page) */
};

static inline unsigned zq_md_type(const zq_memory_descriptor_t *d)
{
  return (unsigned)(d->first & 0xf);
}
static inline unsigned zq_md_sub_type(const zq_memory_descriptor_t *d)
{
  return (unsigned)((d->first >> 4) & 0xf);
}
static inline int zq_md_flag(const zq_memory_descriptor_t *d) { return (int)((d->first >> 8) & 1); }
static inline uint64_t zq_md_start(const zq_memory_descriptor_t *d)
{
  return d->first & ~(uint64_t)0x3ff;
}
static inline uint64_t zq_md_end(const zq_memory_descriptor_t *d) { return d->last; }

/* The serial port the bootstrapper set up, as the kernel options record
 * describes it: register n lies at base + (n << reg_shift). */
typedef struct zq_serial_port_t
{
  uint8_t reserved[8]; /* 0 on every board of this bootstrapper */
  uint32_t clock;      /* the clock the baud-rate divisor is derived from; 0 unknown */
  uint32_t baud;       /* 0: as the firmware set it */
  uint16_t irq;        /* 0xFFFF: none */
  uint8_t reg_shift;
  uint8_t access;        /* 2 on every board of this bootstrapper */
  unsigned char base[8]; /* the register block, zq_load_le64; not 8-byte aligned */
} zq_serial_port_t;
ZQ_LAYOUT_CHECK(serial_port_size, sizeof(zq_serial_port_t) == 28);

/* Kernel options record, 192 bytes per node. */
#define ZQ_KOPT_MAGIC 0x5A714B43u /* the bytes "CKqZ" */
#define ZQ_KOPT_VERSION 4u
#define ZQ_KOPT_KDX_CMD_MAX 127u

/* Bits of flags: one per option of the kernel's command line, and the
 * board's. The bootstrapper only ever sets bits. */
#define ZQ_KOPT_WAIT 0x1u
#define ZQ_KOPT_SERIAL_ESC 0x2u
#define ZQ_KOPT_NOSERIAL 0x4u /* also for the bootstrapper's own -noserial */
#define ZQ_KOPT_NOSCREEN 0x8u
#define ZQ_KOPT_ESC 0x10u
#define ZQ_KOPT_NOKDX 0x20u
#define ZQ_KOPT_NOHLT 0x80u
#define ZQ_KOPT_APIC 0x100u
#define ZQ_KOPT_LOADCNT 0x200u
#define ZQ_KOPT_WATCHDOG 0x400u
#define ZQ_KOPT_IRQ0 0x2000u
#define ZQ_KOPT_NOSFN 0x8000u
#define ZQ_KOPT_KDX_NEVER_STOP 0x10000u
#define ZQ_KOPT_KMEMSIZE 0x20000u     /* kmemsize holds -kmemsize's value */
#define ZQ_KOPT_TBUF_ENTRIES 0x40000u /* tbuf_entries holds -tbuf_entries' value */
#define ZQ_KOPT_OUT_BUF 0x80000u      /* out_buf holds -out_buf's value */
#define ZQ_KOPT_SERIAL 0x300000u      /* the board: serial describes a port */
#define ZQ_KOPT_SERIAL_IRQ 0x400000u  /* the board: the port has an interrupt */
#define ZQ_KOPT_KDX_CMD 0x800000u     /* kdx_cmd holds -kdx_cmd's text */

typedef struct zq_kernel_options_t
{
  uint32_t magic;   /* 0x00 ZQ_KOPT_MAGIC */
  uint32_t version; /* 0x04 ZQ_KOPT_VERSION */
  uint32_t flags;   /* 0x08 ZQ_KOPT_* bits */
  uint32_t kmemsize;
  zq_serial_port_t serial;              /* 0x10 */
  unsigned char cpu_release_address[8]; /* 0x2C zq_load_le64; 0 without one */
  char kdx_cmd[128];                    /* 0x34 NUL-terminated */
  uint32_t tbuf_entries;                /* 0xB4 */
  uint32_t out_buf;                     /* 0xB8 */
  uint32_t node;                        /* 0xBC the node the record belongs to */
} zq_kernel_options_t;

ZQ_LAYOUT_CHECK(kopt_kmemsize, offsetof(zq_kernel_options_t, kmemsize) == 0x0C);
ZQ_LAYOUT_CHECK(kopt_serial, offsetof(zq_kernel_options_t, serial) == 0x10);
ZQ_LAYOUT_CHECK(kopt_uart_clock, offsetof(zq_kernel_options_t, serial.clock) == 0x18);
ZQ_LAYOUT_CHECK(kopt_uart_irq, offsetof(zq_kernel_options_t, serial.irq) == 0x20);
ZQ_LAYOUT_CHECK(kopt_uart_base, offsetof(zq_kernel_options_t, serial.base) == 0x24);
ZQ_LAYOUT_CHECK(kopt_release, offsetof(zq_kernel_options_t, cpu_release_address) == 0x2C);
ZQ_LAYOUT_CHECK(kopt_kdx_cmd, offsetof(zq_kernel_options_t, kdx_cmd) == 0x34);
ZQ_LAYOUT_CHECK(kopt_tbuf_entries, offsetof(zq_kernel_options_t, tbuf_entries) == 0xB4);
ZQ_LAYOUT_CHECK(kopt_node, offsetof(zq_kernel_options_t, node) == 0xBC);
ZQ_LAYOUT_CHECK(kopt_size, sizeof(zq_kernel_options_t) == 192);

/* A 64-bit field that is not 8-byte aligned, least significant byte first. */
static inline uint64_t zq_load_le64(const unsigned char *bytes)
{
  uint64_t v = 0;
  int i;
  for (i = 7; i >= 0; --i)
    v = (v << 8) | bytes[i];
  return v;
}

/* Module information block for the root task: on a 4 KiB boundary, its
 * address in the info page's user_pointer. The records follow it, then the
 * string area with their command lines. */
enum zq_module_kind
{
  ZQ_MODULE_OTHER = 0, /* data modules and the board's own (the Pi 5's ".fdt") */
  ZQ_MODULE_KERNEL = 1,
  ZQ_MODULE_ROOT_PAGER = 2,
  ZQ_MODULE_ROOT_TASK = 3
};

typedef struct zqutil_zqmod
{
  uint64_t flags;   /* zq_module_kind */
  uint64_t start;   /* first byte */
  uint64_t end;     /* just past the last byte */
  uint64_t cmdline; /* address of the NUL-terminated command line */
} zqutil_zqmod;
ZQ_LAYOUT_CHECK(zqmod_size, sizeof(zqutil_zqmod) == 32);

typedef struct zqutil_zqmod_info
{
  uint64_t unused0[2];
  uint64_t mods_addr; /* address of record 0 (this block + 0x30) */
  uint32_t mods_count;
  uint8_t unused1[20];
} zqutil_zqmod_info;
ZQ_LAYOUT_CHECK(zqmod_info_mods_addr, offsetof(zqutil_zqmod_info, mods_addr) == 0x10);
ZQ_LAYOUT_CHECK(zqmod_info_mods_count, offsetof(zqutil_zqmod_info, mods_count) == 0x18);
ZQ_LAYOUT_CHECK(zqmod_info_size, sizeof(zqutil_zqmod_info) == 0x30);

#ifdef __cplusplus
}
#endif

#undef ZQ_LAYOUT_CHECK

#endif
