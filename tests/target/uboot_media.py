#!/usr/bin/env python3
"""Makes what U-Boot needs to boot an image without interaction: an
environment for flash bank 1 (whose bootcmd loads /image from the first
partition of the virtio disk and runs COMMAND on it) and that disk, an MBR
with one FAT32 partition holding the image.

  uboot_media.py IMAGE ENV_OUT DISK_OUT COMMAND
COMMAND is "bootz" or "bootefi".
"""
import os
import struct
import subprocess
import sys

DISK_MIB = 64
PART_START = 2048  # sectors


def environment(command):
    boot = {
        "bootz": "bootz ${kernel_addr_r} - ${fdtcontroladdr}",
        "bootefi": "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
    }[command]
    return "\n".join([
        "bootdelay=0",
        "kernel_addr_r=0x40400000",
        "ramdisk_addr_r=0x44000000",
        "scriptaddr=0x40200000",
        "bootcmd=setenv machid 0xffffffff; setenv fdt_high 0xffffffff; virtio scan; "
        "load virtio 0:1 ${kernel_addr_r} /image && " + boot + "; poweroff",
    ]) + "\n"


def main():
    image, env_out, disk_out, command = sys.argv[1:5]
    text = env_out + ".txt"
    open(text, "w").write(environment(command))
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_out, text], check=True)
    os.truncate(env_out, 64 << 20)  # the whole flash bank

    sectors = DISK_MIB * 2048
    with open(disk_out, "wb") as f:
        f.truncate(DISK_MIB << 20)
        mbr = bytearray(512)
        struct.pack_into("<B3sB3sII", mbr, 0x1BE, 0, b"\x00\x02\x00", 0x0C, b"\xff\xff\xff",
                         PART_START, sectors - PART_START)
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    size_kib = (sectors - PART_START) // 2
    subprocess.run(["mkfs.vfat", "-F", "32", "-S", "512", "--offset", str(PART_START),
                    disk_out, str(size_kib)], check=True, capture_output=True)
    subprocess.run(["mcopy", "-o", "-i", f"{disk_out}@@{PART_START * 512}", image, "::/image"], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
