/*
 * The PE/COFF header through which UEFI firmware loads the image as an EFI
 * application. It follows the 64-byte boot header, whose "MZ" and last word
 * (0x40, where this header starts) serve as the DOS header that a PE loader
 * reads. Every value that follows from the layout comes from the link
 * (boot/image.ld defines the sizes).
 *
 * Both sections keep their file offsets in memory, so the loaded image is the
 * file byte for byte; the data section's memory reaches past the file over
 * the boot core's BSS, stack and decoder heap, which the loader allocates and
 * zeroes with the image. No base relocations: the code is position
 * independent, and the relocations-stripped flag stays clear, since firmware
 * refuses to load an image at another address than its base with it set.
 */
    .syntax unified
    .section .pe_header, "a"
    .globl pe_header
    .type pe_header, %object

#define IMAGE_FILE_MACHINE_ARMTHUMB_MIXED   0x01c2
#define IMAGE_FILE_EXECUTABLE_IMAGE         0x0002
#define IMAGE_FILE_LINE_NUMS_STRIPPED       0x0004
#define IMAGE_FILE_32BIT_MACHINE            0x0100
#define IMAGE_FILE_DEBUG_STRIPPED           0x0200
#define IMAGE_NT_OPTIONAL_HDR32_MAGIC       0x010b
#define IMAGE_SUBSYSTEM_EFI_APPLICATION     10
#define IMAGE_SCN_CNT_CODE                  0x00000020
#define IMAGE_SCN_CNT_INITIALIZED_DATA      0x00000040
#define IMAGE_SCN_MEM_EXECUTE               0x20000000
#define IMAGE_SCN_MEM_READ                  0x40000000
#define IMAGE_SCN_MEM_WRITE                 0x80000000
#define SECTION_ALIGNMENT                   0x1000
#define FILE_ALIGNMENT                      0x200
#define DATA_DIRECTORIES                    6   /* export .. base relocation, all empty */
#define ARM_NOP                             0xe320f000

pe_header:
    .ascii  "PE\0\0"
    .hword  IMAGE_FILE_MACHINE_ARMTHUMB_MIXED
    .hword  2                           /* NumberOfSections */
    .word   0                           /* TimeDateStamp */
    .word   0                           /* PointerToSymbolTable */
    .word   0                           /* NumberOfSymbols */
    .hword  section_table - optional_header
    .hword  IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LINE_NUMS_STRIPPED | IMAGE_FILE_32BIT_MACHINE | IMAGE_FILE_DEBUG_STRIPPED

optional_header:
    .hword  IMAGE_NT_OPTIONAL_HDR32_MAGIC
    .byte   0x02, 0x14                  /* linker version */
    .word   pe_code_size     /* SizeOfCode */
    .word   pe_data_memory_size       /* SizeOfInitializedData */
    .word   0                           /* SizeOfUninitializedData */
    .word   uefi_entry                  /* AddressOfEntryPoint */
    .word   code_section_start          /* BaseOfCode */
    .word   data_section_start          /* BaseOfData */
    .word   0                           /* ImageBase */
    .word   SECTION_ALIGNMENT
    .word   FILE_ALIGNMENT
    .hword  0, 0                        /* operating system version */
    .hword  3, 0                        /* image version */
    .hword  0, 0                        /* subsystem version */
    .word   0                           /* Win32VersionValue */
    .word   image_memory_end            /* SizeOfImage */
    .word   code_section_start          /* SizeOfHeaders: everything before the code */
    .word   0                           /* CheckSum */
    .hword  IMAGE_SUBSYSTEM_EFI_APPLICATION
    .hword  0                           /* DllCharacteristics */
    .word   0, 0, 0, 0                  /* stack and heap reserve and commit */
    .word   0                           /* LoaderFlags */
    .word   DATA_DIRECTORIES
    .rept   DATA_DIRECTORIES
    .word   0, 0
    .endr

section_table:
    .ascii  ".text\0\0\0"
    .word   pe_code_size     /* VirtualSize */
    .word   code_section_start          /* VirtualAddress */
    .word   pe_code_size     /* SizeOfRawData */
    .word   code_section_start          /* PointerToRawData */
    .word   0, 0                        /* relocations, line numbers */
    .hword  0, 0
    .word   IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ

    .ascii  ".data\0\0\0"
    .word   pe_data_memory_size       /* VirtualSize */
    .word   data_section_start          /* VirtualAddress */
    .word   pe_data_file_size         /* SizeOfRawData */
    .word   data_section_start          /* PointerToRawData */
    .word   0, 0
    .hword  0, 0
    .word   IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE

    .word   ARM_NOP, ARM_NOP
    .size pe_header, . - pe_header
