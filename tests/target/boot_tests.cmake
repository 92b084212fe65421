# Boot images around the probe kernel, started by QEMU's loader, by the
# loader shim and by U-Boot. Each case asserts the state the probe reports.
set(images tests/target)
set(trees ${CMAKE_CURRENT_BINARY_DIR})
set(shim_params 0x4000ff00)  # the shim (loaded at 0x40010000) reads four words here
set(shim_image 0x46000000)
set(shim_tree 0x47000000)
set(any "[0-9a-f]")

# The probe's line for a kernel entered in HYP mode: the vectors 32-byte
# aligned, the HYP MMU and data cache off, no traps.
set(hyp_line "probe: hyp hvbar=${any}{6}[02468ace]0 hsctlr=${any}{7}[028a] hcr=00000000")

# probe_entry(<var> R1 <hex> R2 <hex> BASE <hex> [PSR <low 9 bits, 3 hex digits>]):
# the regex of the probe's first report line for that entry state.
function(probe_entry var)
    cmake_parse_arguments(ARG "" "R1;R2;BASE;PSR" "" ${ARGN})
    if(NOT ARG_PSR)
        set(ARG_PSR "${any}d3")  # SVC, IRQ and FIQ masked
    endif()
    set(${var} "probe: r0=00000000 r1=${ARG_R1} r2=${ARG_R2} cpsr=${any}{5}${ARG_PSR} .* base=${ARG_BASE} .* sum=ok" PARENT_SCOPE)
endfunction()

# QEMU's loader puts the image at RAM + 0x10000 and the tree at 0x44000000.
probe_entry(virt R1 ffffffff R2 44000000 BASE 40008000 PSR 1d3)
foreach(cpu a15 a7)
    morva_target_test(boot.virt-${cpu} PROGRAM ${images}/image-probe.bin BOARD virt-${cpu}
        ARGS --expect "${virt}" --expect "dtb=${any}+ dtbsum=${any}+ mem=40000000")
endforeach()
# A kernel that reaches into the image: the image moves first (overlapping its
# old place with a 64 KiB kernel), at kernel scale with 24 MiB.
morva_target_test(boot.virt-move-overlapping PROGRAM ${images}/image-probe64k.bin BOARD virt-a15
    ARGS --expect "${virt}")
morva_target_test(boot.virt-24m PROGRAM ${images}/image-probe24m.bin BOARD virt-a15 TIMEOUT 120
    ARGS --expect "${virt}")

# Loaded high by the generic loader (r1 = r2 = 0): the guess, and no move.
probe_entry(high R1 00000000 R2 00000000 BASE 40008000)
morva_target_test(boot.virt-loaded-high PROGRAM ${images}/image-probe.bin BOARD virt-a15
    ARGS --load-address 0x46000000 --expect "${high}" --expect "dtb=none")

# An ATAG list in r2: passed on untouched, and the guess from the running address.
probe_entry(atags R1 00000183 R2 00000100 BASE 00008000 PSR 1d3)
morva_target_test(boot.versatilepb-atags PROGRAM ${images}/image-probe.bin BOARD versatilepb
    ARGS --expect "${atags}" --expect "dtb=none")

# The shim enters the image at ${shim_image} with r1, r2 and the status bits
# given; <tree> "none" passes r2 = 0.
function(shim_test name tree psr)
    if(tree STREQUAL "none")
        set(r2 0)
        set(load)
    else()
        set(r2 ${shim_tree})
        set(load --load ${trees}/${tree}.dtb@${shim_tree})
    endif()
    morva_target_test(boot.shim-${name} PROGRAM tests/target/loader_shim.bin BOARD virt-a15
        ARGS --load ${MORVA_TARGET_DIR}/${images}/image-probe.bin@${shim_image} ${load}
            --word ${shim_params}=${shim_image} --word 0x4000ff04=0x12345678
            --word 0x4000ff08=${r2} --word 0x4000ff0c=${psr} ${ARGN})
endfunction()

probe_entry(range R1 12345678 R2 47000000 BASE 41008000)
shim_test(usable-range usable-range 0x1d3 --expect "${range}")
probe_entry(usable R1 12345678 R2 47000000 BASE 42008000)
shim_test(usable-memory usable-memory 0x1d3 --expect "${usable}")
probe_entry(cells2 R1 12345678 R2 47000000 BASE 43008000)
shim_test(two-cells two-cells 0x1d3 --expect "${cells2}")
probe_entry(nodtb R1 12345678 R2 00000000 BASE 40008000)
# Entry modes: User (through the debug monitor call), System, and SVC with
# asynchronous aborts unmasked, which stays so.
shim_test(user-mode none 0x1d0 --expect "${nodtb}")
shim_test(system-mode none 0x1df --expect "${nodtb}")
probe_entry(svc_a R1 12345678 R2 00000000 BASE 40008000 PSR 0d3)
shim_test(svc-abort-unmasked none 0x013 --expect "${svc_a}")

# The overlap test at its edges: a destination exactly at the limit, and a
# kernel ending exactly at the rebase step, need no move; 4 bytes more of
# either do. The copy lands where tools/boot_image.py predicts it: above the
# clean code that still runs in the loaded image when the kernel ends just
# past the rebase step, and at the edge of that rule with the cleaned stretch
# ending at the new base or 4 bytes past it. The tree's usable memory starts
# at 0x42000000.
foreach(case at-limit below-limit end-at-rebase past-rebase stretch-end-at-base stretch-end-past-base)
    add_test(NAME target.boot.overlap-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/boundary_case.py
            ${MORVA_TARGET_DIR}/${images}/image-probe.elf ${case}
            --memory-start 0x42000000 --shim-params ${shim_params} --tree ${shim_tree}
            -- --load ${trees}/usable-memory.dtb@${shim_tree})
    set_tests_properties(target.boot.overlap-${case} PROPERTIES LABELS target TIMEOUT 60)
endforeach()

# Payloads the decoder must refuse: the image halts silently, spinning in
# halt_with_message, and the probe never runs.
foreach(image corrupt notxz)
    morva_target_test(boot.halt-${image} PROGRAM ${images}/image-${image}.bin BOARD virt-a15 TIMEOUT 3
        ARGS --expect-halt ${MORVA_TARGET_DIR}/${images}/image-${image}.elf:halt_with_message
            --forbid "probe:")
endforeach()

# The built images against their layout.
foreach(image probe:probe-small probe24m:probe-24m)
    string(REPLACE ":" ";" image ${image})
    list(GET image 0 name)
    list(GET image 1 kernel)
    add_test(NAME target.image-layout-${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_image.py
            ${MORVA_TARGET_DIR}/${images}/image-${name}.elf ${MORVA_TARGET_DIR}/${images}/${kernel}.bin)
    set_tests_properties(target.image-layout-${name} PROPERTIES LABELS target)
endforeach()

# U-Boot, a real bootloader, loads the image from a disk and starts it with
# bootz and its own device tree, and with a RAM disk as well (any file will
# do: the probe does not read it).
set(media ${CMAKE_CURRENT_BINARY_DIR}/uboot-bootz)
set(ramdisk ${MORVA_TARGET_DIR}/${images}/probe-64k.bin)
foreach(kind plain initrd)
    set(initrd)
    if(kind STREQUAL "initrd")
        set(initrd ${ramdisk})
    endif()
    add_custom_command(OUTPUT ${media}-${kind}-env.img ${media}-${kind}-disk.img
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/uboot_media.py
            ${MORVA_TARGET_DIR}/${images}/image-probe.bin ${media}-${kind}-env.img ${media}-${kind}-disk.img
            bootz "$<$<BOOL:${initrd}>:--initrd;${initrd}>"
        DEPENDS ${MORVA_TARGET_DIR}/${images}/image-probe.bin ${CMAKE_CURRENT_SOURCE_DIR}/uboot_media.py
            ${CMAKE_CURRENT_SOURCE_DIR}/fat_disk.py ${initrd}
        COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND uboot_media ${media}-${kind}-env.img ${media}-${kind}-disk.img)
endforeach()
add_custom_target(uboot_media ALL DEPENDS ${uboot_media})
# Under virtualization=on U-Boot starts the image in HYP mode, and the kernel
# starts in HYP mode too.
probe_entry(uboot R1 ffffffff R2 ${any}{8} BASE 40008000)
probe_entry(uboot_hyp R1 ffffffff R2 ${any}{8} BASE 40008000 PSR 1da)
# uboot_test(<name> <board> <media kind> ...): the media's bootz under U-Boot.
function(uboot_test name board kind)
    add_test(NAME target.boot.${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/qemu_run.py --board ${board} --timeout 30
            --uboot ${media}-${kind}-env.img ${media}-${kind}-disk.img --expect "Starting kernel" ${ARGN})
    set_tests_properties(target.boot.${name} PROPERTIES LABELS target TIMEOUT 60)
endfunction()
uboot_test(uboot-bootz virt-a15 plain --expect "${uboot}")
uboot_test(uboot-bootz-hyp virt-hyp-a15 plain --expect "${uboot_hyp}" --expect "${hyp_line}")
# With the RAM disk, r2 is still the tree U-Boot boots with (the probe's line
# comes first: semihosting before the UART).
uboot_test(uboot-bootz-initrd virt-a15 initrd --expect "Loading Ramdisk to"
    --expect "probe: r0=00000000 r1=ffffffff r2=(${any}{8}) .* sum=ok[\\s\\S]*Booting using the fdt blob at 0x\\1\\s")

# Entered in HYP mode (virt with the virtualization extensions): unpacked in
# SVC mode, the kernel still starts in HYP mode, through the Hyp Trap slot of
# kernel_entry_hyp_vectors, with the HYP MMU off and no traps configured.
foreach(case a15:image-probe a7:image-probe a15-24m:image-probe24m)
    string(REPLACE ":" ";" case ${case})
    list(GET case 0 name)
    list(GET case 1 image)
    string(REGEX REPLACE "-24m$" "" cpu ${name})
    probe_entry(hyp R1 ffffffff R2 44000000 BASE 40008000 PSR 1da)
    morva_target_test(boot.hyp-${name} PROGRAM ${images}/${image}.bin BOARD virt-hyp-${cpu} TIMEOUT 120
        ARGS --expect "${hyp}" --expect "${hyp_line}"
            --expect-words vectors=${MORVA_TARGET_DIR}/${images}/${image}.elf:kernel_entry_hyp_vectors:8)
endforeach()

# The stub's HVC interface from SVC mode.
morva_target_test(hyp.hvc-interface PROGRAM tests/target/hvc_check.bin BOARD virt-hyp-a15
    ARGS --expect "hvc: 0 failures")

# The hand-off entry, driven as the UEFI stub will drive it, from the four
# firmware states: SVC or HYP mode, with the MMU (identity map, caches on)
# or without. The tree's size is no multiple of a cache line.
set(handoff_elf ${MORVA_TARGET_DIR}/${images}/image-probe.elf)
function(handoff_test name board firmware_mmu psr)
    morva_target_test(handoff.${name} PROGRAM tests/target/handoff_caller.bin BOARD ${board}
        ARGS --load ${MORVA_TARGET_DIR}/${images}/image-probe.bin@${shim_image}
            --load ${trees}/usable-range.dtb@${shim_tree}
            --word ${shim_params}=${shim_image} --word 0x4000ff04=@${handoff_elf}:handoff_to_boot_core
            --word 0x4000ff08=0x40208000 --word 0x4000ff0c=${shim_tree} --word 0x4000ff10=${firmware_mmu}
            --expect "probe: r0=00000000 r1=ffffffff r2=47000000 cpsr=${any}{5}${psr} sctlr=${any}{7}[028a] .* base=40208000 .* sum=ok"
            --expect-hash dtbsum=${trees}/usable-range.dtb ${ARGN})
endfunction()
# With the firmware's MMU on the boot core builds no table (the 16 KiB below
# the destination stay as they were, zero); with it off, its own one.
set(no_table "probe: table=40204000 000:000-fff bases=other")
set(own_table "probe: table=40204000 c12:000-401 c0e:402-501 c12:502-fff bases=ok")
handoff_test(svc-mmu-on virt-a15 1 1d3 --expect "${no_table}")
handoff_test(svc-mmu-off virt-a15 0 1d3 --expect "${own_table}")
handoff_test(hyp-mmu-on virt-hyp-a15 1 1da --expect "${hyp_line}" --expect "${no_table}"
    --expect-words vectors=${handoff_elf}:kernel_entry_hyp_vectors:8)
handoff_test(hyp-mmu-off virt-hyp-a15 0 1da --expect "${hyp_line}" --expect "${own_table}"
    --expect-words vectors=${handoff_elf}:kernel_entry_hyp_vectors:8)

# The processor table and the cache and MMU routines on every processor
# family QEMU emulates: each case boots the image around the 64 KiB probe
# (which makes the image move) and checks, at kernel entry, the row that the
# core's MIDR selects, SCTLR against the board's reset value and the row's
# rules, the section table below the destination, and that no fault was taken.
# cache_case(<name> BOARD <board> ROW <n> RESET <SCTLR at reset, hex>
#            [CASE_ARGS ...] [RUN_ARGS ...]): CASE_ARGS go to cache_case.py,
# RUN_ARGS to qemu_run.py.
function(cache_case name)
    cmake_parse_arguments(ARG "" "BOARD;ROW;RESET" "CASE_ARGS;RUN_ARGS" ${ARGN})
    add_test(NAME target.cache.${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cache_case.py
            --image ${MORVA_TARGET_DIR}/${images}/image-probe64k.elf
            --row ${ARG_ROW} --reset-sctlr ${ARG_RESET} ${ARG_CASE_ARGS}
            -- --board ${ARG_BOARD} --timeout 10 ${ARG_RUN_ARGS})
    set_tests_properties(target.cache.${name} PROPERTIES LABELS target TIMEOUT 40)
endfunction()

# ARMv4: StrongARM, cleaned by eviction.
cache_case(collie-sa1110 BOARD collie ROW 9 RESET 00000070)
cache_case(sa1100 BOARD none-sa1100 ROW 8 RESET 00000070)
# ARMv4T: TI925T, the architecture-2 row.
cache_case(sx1-ti925t BOARD sx1 ROW 14 RESET 00000070)
# ARMv5TE: ARM926 (test-and-clean), PXA270 (the architecture-5 row); ARMv5TEJ ARM1026.
cache_case(versatilepb-arm926 BOARD versatilepb ROW 6 RESET 00090078)
cache_case(mainstone-pxa270 BOARD mainstone ROW 15 RESET 00000078)
cache_case(arm1026 BOARD none-arm1026 ROW 16 RESET 00090078)
# Protection unit with split caches: no section table, region 7 programmed.
cache_case(arm946 BOARD none-arm946 ROW 5 RESET 00000078)
# ARMv6: ARM1136 (the v6 routines); ARM1176 and ARM11MPCore (the CPUID row).
cache_case(kzm-arm1136 BOARD kzm ROW 17 RESET 00050078)
cache_case(raspi0-arm1176 BOARD raspi0 ROW 18 RESET 00050078)
cache_case(realview-eb-arm11mpcore BOARD realview-eb-mpcore ROW 18 RESET 00000000)
# ARMv7: Cortex-A8, A9, A15, A7; Cortex-R5 without an MMU, caches still on.
cache_case(realview-pb-a8 BOARD realview-pb-a8 ROW 18 RESET 00c50078)
cache_case(vexpress-a9 BOARD vexpress-a9 ROW 18 RESET 00c50078)
cache_case(virt-a15 BOARD virt-a15 ROW 18 RESET 00c50078)
cache_case(virt-a7 BOARD virt-a7 ROW 18 RESET 00c50078)
cache_case(cortex-r5 BOARD none-cortex-r5 ROW 18 RESET 00000000 CASE_ARGS --no-vmsa)
# Loaded just above the start of RAM, below the destination: the enable waits for
# the move, so the clean after the move runs first with the caches not yet on
# (on ARM11MPCore, whose SCTLR resets with CP15BEN clear, the barrier enable
# must do without the ARMv7 barrier instruction).
cache_case(late-arm11mpcore BOARD realview-eb-mpcore ROW 18 RESET 00000000
    RUN_ARGS --load-address 0x1000)
# Running far outside the window (RAM starts at 0x41000000 by the tree, the
# image runs at 0x5f000000): only the two sections from boot_restart are
# mapped executable there, and the Cortex-A15 faults on the rest.
cache_case(outside-window BOARD virt-a15 ROW 18 RESET 00c50078
    CASE_ARGS --image-at 0x5f000000 --no-move
    RUN_ARGS --program ${MORVA_TARGET_DIR}/tests/target/loader_shim.bin --qemu-arg=-m --qemu-arg=1024
        --load ${MORVA_TARGET_DIR}/${images}/image-probe64k.bin@0x5f000000
        --load ${trees}/usable-range.dtb@${shim_tree}
        --word ${shim_params}=0x5f000000 --word 0x4000ff04=0 --word 0x4000ff08=${shim_tree}
        --word 0x4000ff0c=0x1d3)
# build_section_table on its own, for tables up to the top of the address space.
morva_target_test(cache.section-tables PROGRAM tests/target/section_table_check.bin BOARD virt-a15
    ARGS --qemu-arg=-m --qemu-arg=3072 --expect "tables: [0-9]+ checks, 0 failures")

# caches_clean on its own. On every family: r4-r8 and sp kept, with
# caches_off_flag clear and set. On virt: the line-by-line walk of the ARMv7
# clean cleans exactly the 64-byte lines that meet the range, for the ranges
# at the edges of its rule (two partial lines, across 0x80000000, ending at
# it, empty).
set(clean_elf ${MORVA_TARGET_DIR}/tests/target/clean_check.elf)
foreach(board virt-a15 vexpress-a9 realview-pb-a8 realview-eb-mpcore raspi0 kzm versatilepb none-arm1026
        none-arm946 mainstone sx1 collie none-sa1100 none-cortex-r5)
    add_test(NAME target.cache.clean-keeps-registers-${board}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/clean_case.py ${clean_elf} 0x8000 0x9000
            -- --board ${board} --timeout 10)
    set_tests_properties(target.cache.clean-keeps-registers-${board} PROPERTIES LABELS target TIMEOUT 40)
endforeach()
foreach(range two-lines:0x80008010:0x80008041 across:0x7ffff000:0x80001000
        ending-at:0x7ffff000:0x80000000 empty:0x80008000:0x80008000)
    string(REPLACE ":" ";" range ${range})
    list(GET range 0 name)
    list(GET range 1 start)
    list(GET range 2 end)
    add_test(NAME target.cache.clean-lines-${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/clean_case.py ${clean_elf} ${start} ${end}
            --lines 64 --plugin $<TARGET_FILE:insn_count_plugin> -- --board virt-a15 --timeout 10)
    set_tests_properties(target.cache.clean-lines-${name} PROPERTIES LABELS target TIMEOUT 40)
endforeach()
