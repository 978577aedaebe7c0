/*
 * Layout of the bootstrapper's UEFI image, linked at 0 as a shared object.
 *
 * gnu-efi's start-up object carries a hand-made PE header with two sections:
 * text from RVA 0x1000 up to _data, and data from _data up to _edata (its
 * SizeOfImage). So everything the image needs at run time must lie below
 * _edata, the relocation table included (the start-up code reads it), and
 * the file is padded up to _edata. Uninitialised data lives inside the data
 * section: the firmware loads only what the header describes.
 */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)

/* The PE header's subsystem field: EFI application. */
EFI_SUBSYSTEM = 10;

SECTIONS
{
  .text 0x0 : {
    _text = .;
    /* The PE header and _start: local symbols only, no other root for
       --gc-sections. */
    KEEP(*(.text.head))
    *(.text .text.*)
    *(.rodata .rodata.* .srodata)
    . = ALIGN(16);
  }

  .dynamic : { *(.dynamic) }

  .data : ALIGN(4096) {
    _data = .;
    /* Found by the image builder through its magic; nothing has to
       refer to it for it to stay. */
    KEEP(*(.data.image_info))
    *(.data .data.* .data1 .sdata .sdata.*)

    /* The constructor arrays, run by the image itself in this order. */
    . = ALIGN(8);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __ctors_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;

    *(.got.plt)
    *(.got)

    . = ALIGN(16);
    *(.sbss .sbss.* .scommon .dynbss .bss .bss.* COMMON)
    . = ALIGN(16);
  }

  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  . = ALIGN(512);
  _edata = .;
  _data_size = . - _data;

  /* Not loaded: symbol tables of the shared-object link. */
  . = ALIGN(4096);
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note.GNU-stack .note.gnu.build-id .comment .interp)
  }
}
