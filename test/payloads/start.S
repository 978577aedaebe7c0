// Entry of the test kernel: the bootstrapper calls it as a procedure with no
// argument. It runs on a stack of its own and never returns.
        .section .text.start, "ax"
        .global _start
_start:
        ldr     x0, =kernel_stack_top
        mov     sp, x0
        bl      kernel_main
1:      wfe
        b       1b

        .bss
        .balign 16
        .space  16384
kernel_stack_top:
