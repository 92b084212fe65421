#!/usr/bin/env python3
"""Makes what U-Boot needs to boot an image without interaction: an
environment for flash bank 1 (whose bootcmd loads /image from the first
partition of the virtio disk and runs COMMAND on it) and that disk, an MBR
with one FAT32 partition holding the image.

  uboot_media.py IMAGE ENV_OUT DISK_OUT COMMAND [--bootargs TEXT] [--initrd FILE]
COMMAND is "bootz" or "bootefi"; --bootargs sets the environment's bootargs,
which bootefi hands the image as its load options; --initrd puts FILE on the
disk as /initrd, which bootz then passes as the RAM disk (ADDR:SIZE). (U-Boot
reads a backslash in the environment as an escape: paths in them take "/".)
A caller may give setup, commands that bootcmd runs first.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fat_disk import make_disk  # noqa: E402


def environment(command, bootargs=None, setup=None, initrd=False):
    ramdisk = "${ramdisk_addr_r}:${initrd_size}" if initrd else "-"
    boot = {
        "bootz": f"bootz ${{kernel_addr_r}} {ramdisk} ${{fdtcontroladdr}}",
        "bootefi": "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
    }[command]
    if initrd:
        boot = "load virtio 0:1 ${ramdisk_addr_r} /initrd && setenv initrd_size ${filesize} && " + boot
    lines = [
        "bootdelay=0",
        "kernel_addr_r=0x40400000",
        "ramdisk_addr_r=0x44000000",
        "scriptaddr=0x40200000",
    ]
    if bootargs is not None:
        lines.append("bootargs=" + bootargs)
    lines.append("bootcmd=" + (setup + "; " if setup else "") +
                 "setenv machid 0xffffffff; setenv fdt_high 0xffffffff; virtio scan; "
                 "load virtio 0:1 ${kernel_addr_r} /image && " + boot + "; poweroff")
    return "\n".join(lines) + "\n"


def make_environment(env_out, command, bootargs=None, setup=None, initrd=False):
    text = env_out + ".txt"
    open(text, "w").write(environment(command, bootargs, setup, initrd))
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_out, text], check=True)
    os.truncate(env_out, 64 << 20)  # the whole flash bank


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("env_out")
    ap.add_argument("disk_out")
    ap.add_argument("command", choices=["bootz", "bootefi"])
    ap.add_argument("--bootargs")
    ap.add_argument("--initrd")
    a = ap.parse_args()
    make_environment(a.env_out, a.command, a.bootargs, initrd=a.initrd is not None)
    files = {"/image": a.image}
    if a.initrd:
        files["/initrd"] = a.initrd
    make_disk(a.disk_out, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
