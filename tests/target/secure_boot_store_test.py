#!/usr/bin/env python3
"""secure_boot_store.py on the host: the keys' signed updates carry one
X.509 signature list each, an image signed with db's key verifies against
db's certificate, and variables written into an initialised store read back
in order, with the store's free space kept 0xFF and its end respected.

  secure_boot_store_test.py IMAGE
"""
import os
import struct
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import secure_boot_store as sb  # noqa: E402

EFI_CERT_X509_GUID = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
results = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    results.append(condition)


def initialised_store(store_size):
    """What edk2 leaves in a store it formatted, without its variables."""
    header_length = 0x48
    store = bytearray(b"\xff" * (header_length + store_size))
    store[:header_length] = bytes(header_length)
    store[sb.FV_SIGNATURE_OFFSET:sb.FV_SIGNATURE_OFFSET + 4] = b"_FVH"
    struct.pack_into("<H", store, sb.FV_HEADER_LENGTH_OFFSET, header_length)
    store[header_length:header_length + 16] = sb.AUTHENTICATED_STORE_GUID.bytes_le
    struct.pack_into("<I", store, header_length + sb.STORE_SIZE_OFFSET, store_size)
    store[header_length + 20:header_length + sb.STORE_HEADER_SIZE] = bytes(8)
    return store


def main():
    image = sys.argv[1]
    with tempfile.TemporaryDirectory() as workdir:
        keys = sb.make_keys(os.path.join(workdir, "keys"))
        payloads = {}
        for name, _, _ in sb.KEYS:
            data, timestamp = sb.auth_payload(open(keys[name] + ".auth", "rb").read())
            payloads[name] = (data, timestamp)
            list_size = struct.unpack_from("<I", data, 16)[0]
            check(uuid.UUID(bytes_le=data[:16]) == EFI_CERT_X509_GUID and list_size == len(data),
                  name + ": one X.509 signature list behind the authentication header")
            check(any(timestamp), name + ": a timestamp")

        signed = os.path.join(workdir, "signed.efi")
        sb.sign_image(keys, image, signed)
        verify = subprocess.run(["sbverify", "--cert", keys["db"] + ".crt", signed], capture_output=True)
        check(verify.returncode == 0, "the image signed with db's key verifies against db's certificate")
        verify = subprocess.run(["sbverify", "--cert", keys["KEK"] + ".crt", signed], capture_output=True)
        check(verify.returncode != 0, "and not against KEK's")

        store = initialised_store(0x1000)
        sb.add_variable(store, "Existing", uuid.UUID(int=1), 7, b"\x01\x02\x03")
        for name, vendor, _ in sb.KEYS:
            data, timestamp = payloads[name]
            sb.add_variable(store, name, vendor, sb.AUTHENTICATED_ATTRIBUTES, data, timestamp)
        found, end = sb.variables(store)
        check([(v[0], v[1], v[2], v[3]) for v in found] ==
              [("Existing", uuid.UUID(int=1), 7, sb.VARIABLE_ADDED)] +
              [(name, vendor, sb.AUTHENTICATED_ATTRIBUTES, sb.VARIABLE_ADDED) for name, vendor, _ in sb.KEYS],
              "the variables read back in order, live")
        check([v[4] for v in found[1:]] == [payloads[name][0] for name, _, _ in sb.KEYS], "with their data")
        check(end % 4 == 0 and all(b == 0xFF for b in store[end:]), "free space behind them untouched")
        try:
            sb.add_variable(store, "db", sb.EFI_IMAGE_SECURITY_DATABASE, 7, bytes(0x1000))
            check(False, "a variable past the store's end is refused")
        except ValueError:
            check(True, "a variable past the store's end is refused")
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
