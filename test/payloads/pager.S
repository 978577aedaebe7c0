// The test root pager: never run, only loaded. An executable at fixed
// addresses with code, initialised data and data the loader must clear.
        .text
        .global _start
_start:
        adr     x0, pager_data
        ldr     x1, [x0]
1:      wfe
        b       1b

        .data
pager_data:
        .quad   0x70616765725f6f6b      // "ok_regap"
        .ascii  "test root pager data"

        .bss
        .space  12288
