# The image as an EFI application: its PE/COFF header read by an independent
# parser, and the probe kernel started by edk2, by U-Boot and by the boot
# managers users run under edk2, each case checking what the probe found
# against what the firmware was asked (tests/target/uefi_case.py).

# python3-pefile serves the distribution's own interpreter.
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
foreach(image image-probe image-probe24m)
    add_test(NAME target.pe-header-${image}
        COMMAND ${DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_pe.py ${MORVA_TARGET_DIR}/${images}/${image}.elf)
    set_tests_properties(target.pe-header-${image} PROPERTIES LABELS target)
endforeach()

# systemd-boot and GRUB from Debian's armhf packages (downloaded, not installed).
set(boot_managers ${CMAKE_CURRENT_BINARY_DIR}/boot-managers)
add_custom_command(OUTPUT ${boot_managers}/systemd-bootarm.efi
    COMMAND ${PROJECT_SOURCE_DIR}/tools/fetch-boot-managers ${boot_managers}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/fetch-boot-managers VERBATIM)
add_custom_target(boot_managers ALL DEPENDS ${boot_managers}/systemd-bootarm.efi)

# uefi_test(<name> IMAGE <image> FIRMWARE <firmware> BOARD <board> OPTIONS <text> [CASE_ARGS ...]
#           [RUN_ARGS ...]): CASE_ARGS go to uefi_case.py, RUN_ARGS to qemu_run.py.
function(uefi_test name)
    cmake_parse_arguments(ARG "" "IMAGE;FIRMWARE;BOARD;OPTIONS;TIMEOUT" "CASE_ARGS;RUN_ARGS" ${ARGN})
    if(NOT ARG_IMAGE)
        set(ARG_IMAGE image-probe)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 60)
    endif()
    add_test(NAME target.uefi.${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/uefi_case.py
            --image ${MORVA_TARGET_DIR}/${images}/${ARG_IMAGE}.bin --firmware ${ARG_FIRMWARE}
            --options ${ARG_OPTIONS} --boot-managers ${boot_managers} ${ARG_CASE_ARGS}
            -- --board ${ARG_BOARD} --timeout ${ARG_TIMEOUT} ${ARG_RUN_ARGS})
    math(EXPR ctest_timeout "${ARG_TIMEOUT} + 30")
    set_tests_properties(target.uefi.${name} PROPERTIES LABELS target TIMEOUT ${ctest_timeout})
endfunction()

# edk2, started with QEMU's -kernel: the load options are -append's text.
uefi_test(edk2 FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0 root=/dev/vda  two  spaces")
uefi_test(edk2-a7 FIRMWARE edk2 BOARD virt-a7 OPTIONS "console=ttyAMA0")
uefi_test(edk2-24m IMAGE image-probe24m FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0" TIMEOUT 120)
uefi_test(edk2-novamap FIRMWARE edk2 BOARD virt-a15 OPTIONS "efi=novamap" CASE_ARGS --novamap)
uefi_test(edk2-quiet FIRMWARE edk2 BOARD virt-a15 OPTIONS "quiet" CASE_ARGS --console quiet)
uefi_test(edk2-debug FIRMWARE edk2 BOARD virt-a15 OPTIONS "efi=debug" CASE_ARGS --console debug)
# U-Boot's bootefi: long-descriptor tables in SVC mode; under the
# virtualization extensions HYP mode with the HYP MMU on, and the kernel is
# entered in HYP mode.
uefi_test(uboot FIRMWARE uboot BOARD virt-a15 OPTIONS "console=ttyAMA0 root=/dev/vda" CASE_ARGS --lpae)
uefi_test(uboot-hyp FIRMWARE uboot BOARD virt-hyp-a15 OPTIONS "console=ttyAMA0" CASE_ARGS --mode hyp)
# The boot managers: an entry's options, and GRUB's chainloader arguments
# (joined by single spaces, quotes removed).
uefi_test(systemd-boot FIRMWARE systemd-boot BOARD virt-a15 OPTIONS "console=ttyAMA0  \"quoted text\" efi=debug"
    CASE_ARGS --console debug)
uefi_test(grub FIRMWARE grub BOARD virt-a15 OPTIONS "console=ttyAMA0 \"a  b\" efi=novamap"
    CASE_ARGS --expect-options "console=ttyAMA0 a  b efi=novamap" --novamap)

# Graphics under edk2 through QEMU's ramfb display, whose modes are 640x480,
# 800x600 (current) and 1024x768, all blue-green-red: each request kind, and
# the mode the framebuffer description must then show; a request that cannot
# be met leaves the current mode, with its message.
set(ramfb --qemu-arg=-device --qemu-arg=ramfb)
foreach(case
        "none|console=ttyAMA0|800x600"
        "auto|video=efifb:auto|1024x768"
        "mode|video=efifb:mode=0|640x480"
        "resolution-depth|video=efifb:640x480-32|640x480"
        "mode-invalid|video=efifb:mode=3|800x600|EFI stub: ERROR: Requested mode is invalid"
        "resolution-format|video=efifb:1024x768-rgb|800x600|EFI stub: ERROR: Couldn't find requested mode")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 options)
    list(GET case 2 mode)
    list(LENGTH case fields)
    if(fields GREATER 3)
        list(GET case 3 message)
        set(message_args --expect ${message})
    else()
        set(message_args --forbid "ERROR:")
    endif()
    uefi_test(edk2-ramfb-${name} FIRMWARE edk2 BOARD virt-a15 OPTIONS ${options}
        CASE_ARGS --framebuffer ${mode} RUN_ARGS ${ramfb} ${message_args})
endforeach()
# The listing, and its wait that a key on the serial line ends at once or
# that runs its whole time.
set(ramfb_modes "640x480-bgr *800x600-bgr 1024x768-bgr")
uefi_test(edk2-ramfb-list-key FIRMWARE edk2 BOARD virt-a15 OPTIONS "video=efifb:list"
    CASE_ARGS --framebuffer 800x600 --listing ${ramfb_modes} --press-key RUN_ARGS ${ramfb})
uefi_test(edk2-ramfb-list-wait FIRMWARE edk2 BOARD virt-a15 OPTIONS "video=efifb:list"
    CASE_ARGS --framebuffer 800x600 --listing ${ramfb_modes} RUN_ARGS ${ramfb})
# A graphics output with no framebuffer (Blt only): no description, and the
# boot goes on.
uefi_test(edk2-virtio-gpu FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0"
    CASE_ARGS --framebuffer none RUN_ARGS --qemu-arg=-device --qemu-arg=virtio-gpu-pci)
# PCI behind a root port: "efi=disable_early_pci_dma" clears the bridge's bus
# mastering (keeping its other command bits) and disconnects the device
# behind it, whose driver stop leaves its command word clear; without the
# option both stay as the firmware left them.
set(root_port --qemu-arg=-device --qemu-arg=pcie-root-port,id=rp0,bus=pcie.0,chassis=1
    --qemu-arg=-device --qemu-arg=virtio-rng-pci,bus=rp0)
uefi_test(edk2-pci-dma FIRMWARE edk2 BOARD virt-a15 OPTIONS "efi=disable_early_pci_dma"
    CASE_ARGS --pci-command 00:01.0=0003 --pci-command 01:00.0=0000 RUN_ARGS ${root_port})
uefi_test(edk2-pci-dma-kept FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0"
    CASE_ARGS --pci-command 00:01.0=0007 --pci-command 01:00.0=0006 RUN_ARGS ${root_port})

# The initial RAM disk through edk2's LoadFile2 provider on the initrd media
# path (QEMU's -initrd; edk2 then adds "initrd=initrd" to the options), which
# "noinitrd" turns away.
set(initrd_media --initrd-media 12345)
uefi_test(edk2-initrd-media FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0"
    CASE_ARGS ${initrd_media} --expect-options "console=ttyAMA0 initrd=initrd" --expect-initrd media)
uefi_test(edk2-noinitrd FIRMWARE edk2 BOARD virt-a15 OPTIONS "noinitrd"
    CASE_ARGS ${initrd_media} --expect-options "noinitrd initrd=initrd" --expect-initrd none)
# "initrd=" and "dtb=" files from the image's own volume, with Secure Boot
# off: two RAM disk files back to back, and the file's tree for the kernel.
# (U-Boot's environment takes no backslashes.)
set(tree_file --file tree.dtb=${trees}/dtb-option.dtb)
set(option_files ${tree_file} --file initrd-a.img=3000 --file boot/initrd-b.img=5000
    --expect-initrd initrd-a.img,boot/initrd-b.img --expect-tree tree.dtb)
set(secure_boot_off --forbid "Secure Boot is enabled")
uefi_test(systemd-boot-files FIRMWARE systemd-boot BOARD virt-a15
    OPTIONS "console=ttyAMA0 initrd=\\initrd-a.img initrd=/boot/initrd-b.img dtb=\\tree.dtb"
    CASE_ARGS ${option_files} RUN_ARGS ${secure_boot_off})
uefi_test(uboot-files FIRMWARE uboot BOARD virt-a15
    OPTIONS "console=ttyAMA0 initrd=/initrd-a.img initrd=/boot/initrd-b.img dtb=/tree.dtb"
    CASE_ARGS --lpae ${option_files} RUN_ARGS ${secure_boot_off})
# A software TPM: the event log table, and PCR 9 replayed from it against the
# TPM's after the run (the load options, and under edk2 the RAM disk from the
# media path).
uefi_test(edk2-tpm FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0"
    CASE_ARGS --tpm ${initrd_media} --expect-options "console=ttyAMA0 initrd=initrd" --expect-initrd media)
uefi_test(uboot-tpm FIRMWARE uboot BOARD virt-a15 OPTIONS "console=ttyAMA0 root=/dev/vda" CASE_ARGS --tpm --lpae)
# The random seed table from a virtio RNG, and under U-Boot with a
# "RandomSeed" variable set before the image starts.
set(rng --qemu-arg=-device --qemu-arg=virtio-rng-device)
uefi_test(edk2-rng FIRMWARE edk2 BOARD virt-a15 OPTIONS "console=ttyAMA0" CASE_ARGS --seed RUN_ARGS ${rng})
uefi_test(uboot-rng-variable FIRMWARE uboot BOARD virt-a15 OPTIONS "console=ttyAMA0"
    CASE_ARGS --lpae --seed --seed-variable 0123456789abcdeffedcba98 RUN_ARGS ${rng})

# Secure Boot enforced by edk2: PK, KEK and db in its variable store, and
# systemd-boot and the image signed with db's key, made once per build. The
# signed image reads Secure Boot on and leaves the "dtb=" file for the
# firmware's tree; the unsigned one is refused.
set(secure_boot ${CMAKE_CURRENT_BINARY_DIR}/secure-boot)
set(secure_boot_tool ${CMAKE_CURRENT_SOURCE_DIR}/secure_boot_store.py)
add_custom_command(OUTPUT ${secure_boot}/vars.fd
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${secure_boot}
    COMMAND ${Python3_EXECUTABLE} ${secure_boot_tool} ${secure_boot}
        ${MORVA_TARGET_DIR}/${images}/image-probe.bin ${boot_managers}/systemd-bootarm.efi
    DEPENDS ${secure_boot_tool} ${MORVA_TARGET_DIR}/${images}/image-probe.bin
    VERBATIM)
add_custom_target(secure_boot_media ALL DEPENDS ${secure_boot}/vars.fd)
# On the target that fetches systemd-boot, not on its file: a second target
# listing that file would run the fetch again, in parallel with the first.
add_dependencies(secure_boot_media boot_managers)
uefi_test(systemd-boot-secure-boot FIRMWARE systemd-boot BOARD virt-a15 OPTIONS "console=ttyAMA0 dtb=\\tree.dtb"
    CASE_ARGS --secure-boot ${secure_boot} ${tree_file} --expect-tree firmware
    RUN_ARGS --expect "EFI stub: UEFI Secure Boot is enabled." --expect "EFI stub: ERROR: Ignoring DTB from command line.")
uefi_test(systemd-boot-unsigned FIRMWARE systemd-boot BOARD virt-a15 OPTIONS "console=ttyAMA0"
    CASE_ARGS --secure-boot ${secure_boot} --unsigned --refused "Error loading \\image.efi: Access Denied")

# A kernel larger than the reserve holds above the destination is refused
# when the image is built, before it could be unpacked over memory the stub
# does not hold.
find_program(ARM_GCC arm-none-eabi-gcc REQUIRED)
add_test(NAME target.payload-size-limit
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/payload_limit_case.py ${ARM_GCC} ${PROJECT_SOURCE_DIR}
        ${MORVA_TARGET_DIR}/${images}/image-probe.elf)
set_tests_properties(target.payload-size-limit PROPERTIES LABELS target)
