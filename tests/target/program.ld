/* Flat test programs: linked at 0, run wherever they are loaded. */
ENTRY(_start)
SECTIONS
{
    . = 0;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    /* Zero-initialised data is stored in the file: no loader clears a BSS. */
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    . = ALIGN(16) + 0x4000;
    program_stack_top = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
