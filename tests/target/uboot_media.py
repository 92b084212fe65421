#!/usr/bin/env python3
"""Makes what U-Boot needs to boot an image without interaction: an
environment for flash bank 1 (whose bootcmd loads /image from the first
partition of the virtio disk and runs COMMAND on it) and that disk, an MBR
with one FAT32 partition holding the image.

  uboot_media.py IMAGE ENV_OUT DISK_OUT COMMAND [--bootargs TEXT]
COMMAND is "bootz" or "bootefi"; --bootargs sets the environment's bootargs,
which bootefi hands the image as its load options. (U-Boot reads a backslash
in the environment as an escape: paths in them take "/".) A caller may give
setup, commands that bootcmd runs first.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fat_disk import make_disk  # noqa: E402


def environment(command, bootargs=None, setup=None):
    boot = {
        "bootz": "bootz ${kernel_addr_r} - ${fdtcontroladdr}",
        "bootefi": "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
    }[command]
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


def make_environment(env_out, command, bootargs=None, setup=None):
    text = env_out + ".txt"
    open(text, "w").write(environment(command, bootargs, setup))
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_out, text], check=True)
    os.truncate(env_out, 64 << 20)  # the whole flash bank


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("env_out")
    ap.add_argument("disk_out")
    ap.add_argument("command", choices=["bootz", "bootefi"])
    ap.add_argument("--bootargs")
    a = ap.parse_args()
    make_environment(a.env_out, a.command, a.bootargs)
    make_disk(a.disk_out, {"/image": a.image})
    return 0


if __name__ == "__main__":
    sys.exit(main())
