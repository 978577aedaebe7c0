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

/* The serial port the options record describes: one of two devices
 * (docs/kernel-contract.md, "The serial port"). */
/* Raspberry Pi 3 and 4: the mini UART, 16550-style registers n at base + (n << shift). */
static void mini_uart_putc(uint64_t base, unsigned shift, char c)
{
  volatile uint32_t *lsr = (volatile uint32_t *)(uintptr_t)(base + (5u << shift));
  volatile uint32_t *thr = (volatile uint32_t *)(uintptr_t)base;
  while (!(*lsr & 0x20)) /* LSR bit 5: room in the transmitter */
    ;
  *thr = (unsigned char)c;
}

/* Raspberry Pi 5: the PL011, registers at their own offsets (the shift does not apply). */
static void pl011_putc(uint64_t base, char c)
{
  volatile uint32_t *fr = (volatile uint32_t *)(uintptr_t)(base + 0x18);
  volatile uint32_t *dr = (volatile uint32_t *)(uintptr_t)base;
  while (*fr & 0x20) /* FR bit 5: the transmit FIFO is full */
    ;
  *dr = (unsigned char)c;
}

/* Which of the two: the Pi 5's processor, a Cortex-A76. */
static int serial_is_pl011(const zq_kernel_info_t *kip)
{
  return ((kip->cpu_area[ZQ_KIP_CPU_MIDR_EL1] >> 4) & 0xfff) == 0xd0b;
}

static uint64_t uart_base;
static unsigned uart_shift;
static int uart_is_pl011;

static void put_char(char c)
{
  if (uart_is_pl011)
    pl011_putc(uart_base, c);
  else
    mini_uart_putc(uart_base, uart_shift, c);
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
  uart_is_pl011 = serial_is_pl011(&info_page.kip);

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
