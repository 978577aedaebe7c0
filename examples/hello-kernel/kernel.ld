/* An executable at a fixed address: 2 MiB, low RAM that nothing else takes
   on the Raspberry Pi boards (the bootstrapper moves the modules to
   0x1100000 and up by default). The info page and the options record lie in
   the loaded data; program headers of type 16 and 17 point the bootstrapper
   at them. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);  /* code and read-only data */
  data PT_LOAD FLAGS(6);  /* the two records, data and bss */
  kip 16 FLAGS(6);        /* ZQ_PT_KERNEL_INFO: the info page, one per node */
  options 17 FLAGS(6);    /* ZQ_PT_KERNEL_OPTIONS: the options record, one per node */
}

SECTIONS
{
  . = 0x200000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN(4096);
  .kip : { KEEP(*(.kip)) } :data :kip
  .kopt : ALIGN(8) { KEEP(*(.kopt)) } :data :options
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
