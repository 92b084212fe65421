"""Disk images that firmware and bootloaders boot from: an MBR with one FAT32
partition at sector 2048 holding the given files (mkfs.vfat and mtools; no
partitioning tool or loop device needed)."""
import os
import struct
import subprocess

DISK_MIB = 64
PART_START = 2048  # sectors


def make_disk(path, files):
    """Writes the disk image at path. files maps a path on the partition
    ("/EFI/BOOT/BOOTARM.EFI") to the bytes it holds, or to a file to copy."""
    sectors = DISK_MIB * 2048
    with open(path, "wb") as f:
        f.truncate(DISK_MIB << 20)
        mbr = bytearray(512)
        struct.pack_into("<B3sB3sII", mbr, 0x1BE, 0, b"\x00\x02\x00", 0x0C, b"\xff\xff\xff",
                         PART_START, sectors - PART_START)
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    size_kib = (sectors - PART_START) // 2
    subprocess.run(["mkfs.vfat", "-F", "32", "-S", "512", "--offset", str(PART_START),
                    path, str(size_kib)], check=True, capture_output=True)
    part = f"{path}@@{PART_START * 512}"
    made = set()
    for name in sorted(files):
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts)):
            d = "/".join(parts[:depth])
            if d not in made:
                subprocess.run(["mmd", "-i", part, "::/" + d], check=True, capture_output=True)
                made.add(d)
        source = files[name]
        if isinstance(source, (bytes, bytearray)):
            tmp = path + ".file"
            open(tmp, "wb").write(source)
            source = tmp
        subprocess.run(["mcopy", "-o", "-i", part, source, "::/" + "/".join(parts)], check=True, capture_output=True)
        if os.path.exists(path + ".file"):
            os.remove(path + ".file")
