"""The xz settings of the boot image's payload: its check, its filters and
their options. tools/wrap-kernel compresses kernels with them, and the
decoder's tests and benchmark make their streams with them. Run as a
program, it prints them (for the build files).
"""
IMAGE = ["--check=crc32", "--arm", "--lzma2=preset=9,dict=32MiB"]

if __name__ == "__main__":
    print(" ".join(IMAGE))
