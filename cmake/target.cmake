# Compiler flags and helpers of the ARM build.
#
# Every target object is freestanding C++ without exceptions, RTTI, static
# constructors or a runtime library. The image is linked at 0 and runs where
# it is loaded, so all code is position independent (-fpic); hidden
# visibility turns references to globals into PC-relative ones. Only the
# objects that are meant to reach globals through the rebased global offset
# table add -fvisibility=default; tools/check-pic holds every binary to that.

set(MORVA_COMMON_FLAGS
    -marm -mabi=aapcs -mfloat-abi=soft -mno-unaligned-access
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -fno-common -fno-tree-loop-distribute-patterns
    -ffunction-sections -fdata-sections
    -fpic -fvisibility=hidden
    -Os -g -Wall -Wextra -Werror)

# Boot core and everything it shares: ARMv4, so it runs on every core of the
# processor table (no bx, no blx, no clz).
add_library(arch_boot INTERFACE)
target_compile_options(arch_boot INTERFACE -march=armv4 ${MORVA_COMMON_FLAGS})
target_include_directories(arch_boot INTERFACE ${PROJECT_SOURCE_DIR})

# UEFI stub: ARMv7-A ARM state, because it calls Thumb-2 firmware through
# function pointers and needs interworking branches. Its globals live in the
# stored data section (no BSS of its own), reached PC-relatively.
add_library(arch_efi INTERFACE)
target_compile_options(arch_efi INTERFACE -march=armv7-a ${MORVA_COMMON_FLAGS}
    -fno-zero-initialized-in-bss)
target_include_directories(arch_efi INTERFACE ${PROJECT_SOURCE_DIR})

set(MORVA_LINK_FLAGS -nostdlib -nostartfiles -static -Wl,--emit-relocs
    -Wl,--no-undefined -Wl,--gc-sections -Wl,--build-id=none)

# morva_flat_binary(<elf target>): writes <name>.bin beside the ELF file and
# runs the position-independence check over it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(morva_flat_binary target)
    cmake_parse_arguments(ARG "" "" "CHECK_ARGS" ${ARGN})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check-pic
            --root ${CMAKE_BINARY_DIR} ${ARG_CHECK_ARGS} $<TARGET_FILE:${target}>
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}>
            $<TARGET_FILE_DIR:${target}>/${target}.bin
        VERBATIM)
endfunction()
