// Entry: the bootstrapper calls _start as a procedure with no argument, on
// its own stack, with the MMU and caches as the firmware left them. The
// kernel moves to a stack of its own and never returns.
        .section .text.start, "ax"
        .global _start
_start:
        ldr     x0, =stack_top
        mov     sp, x0
        bl      kernel_main
1:      wfe
        b       1b

        .bss
        .balign 16
        .space  8192
stack_top:
