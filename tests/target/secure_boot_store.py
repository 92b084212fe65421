"""Secure Boot under edk2 (AAVMF32): keys, a signed image, and a variable
store with PK, KEK and db preset, so that the firmware boots in user mode
and starts only images that db's key signed.

  keys = make_keys(directory)            # PK, KEK, db: key, certificate, .auth
  sign_image(keys, image, signed)        # sbsign with db's key
  format_store(vars_path)                # one edk2 start formats the empty store
  enroll(vars_path, keys)                # writes PK, KEK and db into it

As a command, the media of the Secure Boot cases, made once per build:

  secure_boot_store.py OUTDIR EFI_FILE...
leaves OUTDIR/keys/, OUTDIR/vars.fd (formatted, keys enrolled) and, for each
EFI_FILE, a copy signed with db's key under its own name in OUTDIR.

The store as edk2 lays it out: "_FVH" at 0x28 and the firmware-volume
header's length (16 bits) at 0x30; there the variable store header (its
GUID, its size at +16), variables from +28, free space 0xFF. Each variable
is a 60-byte header, its UTF-16 name with the NUL, its data, padding to 4
bytes.
"""
import os
import struct
import subprocess
import sys
import time
import uuid

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

FV_SIGNATURE_OFFSET = 0x28
FV_HEADER_LENGTH_OFFSET = 0x30
AUTHENTICATED_STORE_GUID = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
STORE_HEADER_SIZE = 28
STORE_SIZE_OFFSET = 16
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
VARIABLE_START_ID = 0x55AA
VARIABLE_ADDED = 0x3F

EFI_GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
EFI_IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
# NV, boot service and runtime access, time-based authenticated writes.
AUTHENTICATED_ATTRIBUTES = 0x27
KEY_OWNER = uuid.UUID("3d1f8f1a-5b62-4c2e-9e0f-6b9c2d7a41e5")
# Where each key's variable lives, and which key signs its update.
KEYS = (("PK", EFI_GLOBAL_VARIABLE, "PK"), ("KEK", EFI_GLOBAL_VARIABLE, "PK"),
        ("db", EFI_IMAGE_SECURITY_DATABASE, "KEK"))
FORMAT_SECONDS = 60


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def make_keys(directory):
    """For PK, KEK and db: a 2048-bit RSA key, its certificate and the
    signed update (.auth) of its variable. Returns {name: path prefix}."""
    os.makedirs(directory, exist_ok=True)
    keys = {name: os.path.join(directory, name) for name, _, _ in KEYS}
    for name, _, signer in KEYS:
        k = keys[name]
        run("openssl", "req", "-x509", "-sha256", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=Morva test {name}/",
            "-keyout", k + ".key", "-out", k + ".crt", "-days", "3650")
        run("cert-to-efi-sig-list", "-g", str(KEY_OWNER), k + ".crt", k + ".esl")
        run("sign-efi-sig-list", "-g", str(KEY_OWNER), "-c", keys[signer] + ".crt", "-k", keys[signer] + ".key",
            name, k + ".esl", k + ".auth")
    return keys


def sign_image(keys, image, signed):
    run("sbsign", "--key", keys["db"] + ".key", "--cert", keys["db"] + ".crt", "--output", signed, image)


def store_offset(store):
    """Where the variable store header begins, in an initialised store."""
    if store[FV_SIGNATURE_OFFSET:FV_SIGNATURE_OFFSET + 4] != b"_FVH":
        raise ValueError("the variable store is not initialised")
    offset = struct.unpack_from("<H", store, FV_HEADER_LENGTH_OFFSET)[0]
    if uuid.UUID(bytes_le=bytes(store[offset:offset + 16])) != AUTHENTICATED_STORE_GUID:
        raise ValueError("no authenticated variable store behind the volume header")
    return offset


def variables(store):
    """The variables of the store: [(name, vendor, attributes, state, data)]."""
    base = store_offset(store)
    end = base + struct.unpack_from("<I", store, base + STORE_SIZE_OFFSET)[0]
    out, offset = [], base + STORE_HEADER_SIZE
    while offset + VARIABLE_HEADER.size <= end:
        (start, state, _, attributes, _, _, _, name_size, data_size,
         vendor) = VARIABLE_HEADER.unpack_from(store, offset)
        if start != VARIABLE_START_ID:
            break
        name_at = offset + VARIABLE_HEADER.size
        name = bytes(store[name_at:name_at + name_size]).decode("utf-16-le").rstrip("\0")
        data = bytes(store[name_at + name_size:name_at + name_size + data_size])
        out.append((name, uuid.UUID(bytes_le=vendor), attributes, state, data))
        offset = (name_at + name_size + data_size + 3) & ~3
    return out, offset


def add_variable(store, name, vendor, attributes, data, timestamp=bytes(16)):
    """Appends a live variable behind the store's last one."""
    _, offset = variables(store)
    encoded = (name + "\0").encode("utf-16-le")
    record = VARIABLE_HEADER.pack(VARIABLE_START_ID, VARIABLE_ADDED, 0, attributes, 0, timestamp, 0,
                                  len(encoded), len(data), vendor.bytes_le) + encoded + data
    record += b"\xff" * (-len(record) % 4)
    base = store_offset(store)
    end = base + struct.unpack_from("<I", store, base + STORE_SIZE_OFFSET)[0]
    if offset + len(record) > end or any(b != 0xFF for b in store[offset:offset + len(record)]):
        raise ValueError("no free space for " + name)
    store[offset:offset + len(record)] = record


def auth_payload(auth):
    """The variable data of a signed update and its timestamp: the .auth file
    behind its EFI_VARIABLE_AUTHENTICATION_2 header (a 16-byte EFI_TIME, then
    a WIN_CERTIFICATE whose 32-bit length leads it)."""
    certificate_length = struct.unpack_from("<I", auth, 16)[0]
    return auth[16 + certificate_length:], auth[:16]


def enroll(vars_path, keys):
    """Writes PK, KEK and db into an initialised store file."""
    store = bytearray(open(vars_path, "rb").read())
    for name, vendor, _ in KEYS:
        data, timestamp = auth_payload(open(keys[name] + ".auth", "rb").read())
        add_variable(store, name, vendor, AUTHENTICATED_ATTRIBUTES, data, timestamp)
    open(vars_path, "wb").write(store)


def format_store(vars_path):
    """A copy of the shipped, all-zero store, formatted by one edk2 start
    that is ended as soon as the volume header is written."""
    subprocess.run(["cp", "--sparse=always", FIRMWARE_VARS, vars_path], check=True)
    qemu = subprocess.Popen(
        ["qemu-system-arm", "-M", "virt", "-m", "256", "-nic", "none", "-display", "none", "-monitor", "none",
         "-serial", "null", "-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
         "-drive", f"if=pflash,format=raw,file={vars_path}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + FORMAT_SECONDS
        while time.monotonic() < deadline:
            try:
                store_offset(open(vars_path, "rb").read(0x100))
                # The store header is written just after the volume header.
                time.sleep(1)
                return
            except ValueError:
                time.sleep(0.1)
        raise RuntimeError("edk2 did not format " + vars_path)
    finally:
        qemu.kill()
        qemu.wait()


def main():
    out, files = sys.argv[1], sys.argv[2:]
    keys = make_keys(os.path.join(out, "keys"))
    for path in files:
        sign_image(keys, path, os.path.join(out, os.path.basename(path)))
    store = os.path.join(out, "vars.fd")
    format_store(store)
    enroll(store, keys)
    return 0


if __name__ == "__main__":
    sys.exit(main())
