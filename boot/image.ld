/*
 * The boot image, linked at 0 and run wherever it is loaded. File offsets
 * equal link addresses. In memory beyond the file lie the BSS, the stack and
 * the decoder heap, whose sizes are symbols of boot/layout.S.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.boot_header))
        KEEP(*(.pe_header))
        . = 0x1000;
        code_section_start = .;
        /* The start-up code first: the header's branch leads to its first word. */
        KEEP(*(.text.boot_road))
        /* Everything that runs with the MMU on comes from boot_restart on, and
           within 1 MiB of it (checked below), so that it lies in the two
           sections the section table always maps executable. */
        KEEP(*(.text.caches_enable))
        *(.text .text.*)
        /* The stretch the hand-off entry cleans, in this order: processor
           lookup and table, disable, clean, kernel entry, hand-off entry. */
        cache_stretch_start = .;
        KEEP(*(SORT(.stretch.*)))
        cache_stretch_end = .;
        . = ALIGN(4);
        KEEP(*(.header_tag_table))
        *(.rodata .rodata.*)
        KEEP(*(.payload))
        . = ALIGN(0x1000);
    }
    ASSERT(cache_stretch_end - boot_restart < 0x100000,
           "code that runs with the MMU on spans 1 MiB or more from boot_restart")

    .data : {
        data_section_start = .;
        /* The global offset table first: the start-up code rebases it. */
        got_start = .;
        *(.got.plt) *(.got)
        got_end = .;
        *(.data .data.*)
        /* The UEFI stub runs before the BSS is cleared: its zero-initialised
           globals are stored in the file. */
        */efi/*(.bss .bss.* COMMON)
        . = ALIGN(0x200);
    }
    image_file_end = .;

    .bss (NOLOAD) : {
        bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(8);
        bss_end = .;
    }
    .stack (NOLOAD) : {
        . += stack_size;
        stack_top = .;
    }
    .heap (NOLOAD) : {
        . += heap_size;
    }
    image_memory_end = .;

    /* Sizes that the PE/COFF header (efi/pe_header.S) declares. */
    pe_code_size = data_section_start - code_section_start;
    pe_data_memory_size = image_memory_end - data_section_start;
    pe_data_file_size = image_file_end - data_section_start;
    ASSERT(pe_header == 0x40, "the PE header must follow the 64-byte boot header")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
