/* hello-kernel: the smallest kernel the Zq bootstrapper starts, to copy from.
 *
 * What makes it bootable is data, not code: a kernel info page and a kernel
 * options record (<zq-bootstrap/kernel_info.h>), each found through a program
 * header of its own (kernel.ld). The bootstrapper fills both and then calls
 * _start (start.S), which moves to this kernel's own stack. The kernel prints
 * a line and the module list on the serial port its options record names,
 * then waits for ever. */
#include <stddef.h>
#include <stdint.h>
#include <zq-bootstrap/kernel_info.h>

/* The kernel's own layout of its info page: the bootstrapper's fixed part,
 * then the version strings at 0x300 and the memory descriptors from 0x400
 * to the page's end. */
struct info_page
{
  zq_kernel_info_t kip;
  char unused[0x300 - sizeof(zq_kernel_info_t)];
  /* The version text, then the feature strings (none here; "arm:hyp" would
   * demand EL2), ended by an empty string. */
  char strings[0x100];
  zq_memory_descriptor_t descriptors[(ZQ_KIP_PAGE_SIZE - 0x400) / sizeof(zq_memory_descriptor_t)];
};

/* Descriptor slots the bootstrapper does not write keep type 0: the list
 * ends at the first of them. */
__attribute__((section(".kip"), aligned(4096), used)) struct info_page info_page = {
  .kip = {
    .magic = ZQ_KIP_MAGIC,
    .version = ZQ_KIP_VERSION,
    .version_strings = offsetof(struct info_page, strings) / 16,
    .node = 0,
    .descriptor_offset = offsetof(struct info_page, descriptors),
  },
  .strings = "hello-kernel 1.0\0",
};

__attribute__((section(".kopt"), aligned(8), used)) zq_kernel_options_t options = {
  .magic = ZQ_KOPT_MAGIC,
  .version = ZQ_KOPT_VERSION,
  .node = 0,
};

/* The serial port as the options record describes it: 16550-compatible
 * registers, register n at base + (n << reg_shift). That is the mini UART of
 * the Raspberry Pi 3 and 4, which the bootstrapper has already set to 115200
 * baud. (The Raspberry Pi 5's port is a PL011, with another register
 * layout.) */
enum
{
  uart_thr = 0, /* transmit holding register */
  uart_lsr = 5, /* line status register */
  lsr_thr_empty = 1u << 5
};

static uint64_t uart_base;
static unsigned uart_shift;

static volatile uint32_t *uart(unsigned n)
{
  return (volatile uint32_t *)(uintptr_t)(uart_base + ((uint64_t)n << uart_shift));
}

static void put_char(char c)
{
  while (!(*uart(uart_lsr) & lsr_thr_empty))
    ;
  *uart(uart_thr) = (unsigned char)c;
}

static void print(const char *s)
{
  for (; *s; ++s)
    {
      if (*s == '\n')
        put_char('\r');
      put_char(*s);
    }
}

static void print_hex(uint64_t v)
{
  int shift;
  print("0x");
  for (shift = 60; shift >= 0; shift -= 4)
    if (v >> shift || shift == 0)
      put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

static const char *kind_name(uint64_t kind)
{
  switch (kind)
    {
    case ZQ_MODULE_KERNEL: return "kernel";
    case ZQ_MODULE_ROOT_PAGER: return "root pager";
    case ZQ_MODULE_ROOT_TASK: return "root task";
    default: return "module";
    }
}

/* Called by start.S on the kernel's own stack. */
__attribute__((noreturn)) void kernel_main(void);

void kernel_main(void)
{
  const zqutil_zqmod_info *mbi;
  const zqutil_zqmod *mods;
  uint32_t i;

  uart_base = zq_load_le64(options.serial.base);
  uart_shift = options.serial.reg_shift;

  print("hello-kernel: entered; the bootstrapper handed over these modules:\n");
  /* The info page's user pointer holds the module information block, which
   * is meant for the root task; any kernel may read it too. */
  mbi = (const zqutil_zqmod_info *)(uintptr_t)info_page.kip.user_pointer;
  mods = (const zqutil_zqmod *)(uintptr_t)mbi->mods_addr;
  for (i = 0; i < mbi->mods_count; ++i)
    {
      print("  ");
      print_hex(mods[i].start);
      print("-");
      print_hex(mods[i].end);
      print(" ");
      print(kind_name(mods[i].flags));
      print(": ");
      print((const char *)(uintptr_t)mods[i].cmdline);
      print("\n");
    }
  print("hello-kernel: done\n");
  for (;;)
    __asm__ volatile("wfe");
}
