/* The example kernel's serial port code, the putc of each board that
 * docs/kernel-contract.md shows, run on AArch64 (under qemu-user) over
 * register blocks laid out as each device's: the character goes to the
 * transmit register and nowhere else, once the flag the putc waits on says
 * there is room; and which of the two a board has, by its processor. A putc
 * that read its flag at the other device's offset would wait for ever (the
 * test's time limit). kernel.c is included whole: its putc are static. */
#include "kernel.c"

#include <stdio.h>
#include <string.h>

static int failures;

static void expect(int ok, const char *what)
{
  if (!ok)
    {
      printf("FAIL: %s\n", what);
      ++failures;
    }
}

/* Every word of the block but the one at `at` as it was set. */
static int others_unchanged(const uint32_t *regs, const uint32_t *before, unsigned at)
{
  unsigned i;
  for (i = 0; i < 64; ++i)
    if (i != at && regs[i] != before[i])
      return 0;
  return 1;
}

int main(void)
{
  static uint32_t regs[64], before[64];
  struct
  {
    uint64_t midr;
    int pl011;
  } const boards[] = {
    {0x410fd034, 0}, /* Raspberry Pi 3: Cortex-A53 */
    {0x410fd083, 0}, /* Raspberry Pi 4: Cortex-A72 */
    {0x414fd0b1, 1}, /* Raspberry Pi 5: Cortex-A76 */
  };
  zq_kernel_info_t kip;
  unsigned i;

  /* The mini UART: register n a 32-bit word at base + (n << 2); LSR (5)
   * with THRE set, its other bits too; every other word without THRE. */
  memset(regs, 0, sizeof regs);
  regs[5] = 0x61;
  memcpy(before, regs, sizeof regs);
  mini_uart_putc((uintptr_t)regs, 2, 'z');
  expect(regs[0] == 'z', "mini UART: the character in THR");
  expect(others_unchanged(regs, before, 0), "mini UART: another register written");

  /* The PL011: DR at 0x00, FR at 0x18 with TXFF clear and the receive FIFO
   * empty (RXFE, bit 4); every other word reads as a full FIFO would, for a
   * putc that looked elsewhere. */
  for (i = 0; i < 64; ++i)
    regs[i] = 0xffffffff;
  regs[0x18 / 4] = 0x10;
  memcpy(before, regs, sizeof regs);
  pl011_putc((uintptr_t)regs, 'z');
  expect(regs[0] == 'z', "PL011: the character in DR");
  expect(others_unchanged(regs, before, 0), "PL011: another register written");

  for (i = 0; i < sizeof boards / sizeof boards[0]; ++i)
    {
      memset(&kip, 0, sizeof kip);
      kip.cpu_area[ZQ_KIP_CPU_MIDR_EL1] = boards[i].midr;
      expect(serial_is_pl011(&kip) == boards[i].pl011, "the device by the processor");
    }

  if (failures)
    return 1;
  printf("example kernel's putc: all checks passed\n");
  return 0;
}
