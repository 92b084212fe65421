# Front end of the CMake builds: the ARM image and its target programs
# (build/arm) and the host tests (build/host), which also run the ARM
# programs under QEMU; and the images around kernels of your own
# (build/image), in a tree that no other command reads.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
ARM := $(BUILD)/arm
HOST := $(BUILD)/host
IMAGE_TREE := $(BUILD)/image

.PHONY: all deps arm host check run image profile profile-real bench-xz clean

all: host

# The packages the goals need: building and booting the image (arm, run,
# image) need the toolchain, xz, Python and QEMU; every other goal the test
# tools too.
DEPS_GROUP := $(if $(filter-out arm run image clean,$(or $(MAKECMDGOALS),all)),check,image)

deps:
	@tools/install-deps --quiet $(DEPS_GROUP)

# The toolchain is named only when a tree is first configured: named again,
# CMake would rewrite the cached entry and warn that nothing used it.
toolchain = $(if $(wildcard $(1)/CMakeCache.txt),,-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake))

arm: deps
	@cmake -S . -B $(ARM) $(call toolchain,$(ARM)) >/dev/null
	@cmake --build $(ARM) -j $(JOBS)

host: arm
	@CC=clang CXX=clang++ cmake -S . -B $(HOST) -DMORVA_TARGET_DIR=$(abspath $(ARM)) >/dev/null
	@cmake --build $(HOST) -j $(JOBS)

# Every test: host unit, differential and fuzz tests, and the QEMU runs.
check: host
	@cd $(HOST) && ctest -j $(JOBS) --output-on-failure

# Boots the image around the bundled probe kernel, which prints what it saw.
run: arm
	@python3 tests/target/qemu_run.py --board virt-a15 --program $(ARM)/tests/target/image-probe.bin \
		--expect "sum=ok"

# make image KERNEL=path [LOADER_SIZE=n]: $(IMAGE_TREE)/boot/image.bin around
# that kernel. Its own tree keeps the kernel out of the other builds. The two
# values reach tools/make-image, which checks them, only through the
# environment: no shell reads them.
export KERNEL LOADER_SIZE
image: deps
	@python3 tools/make-image $(IMAGE_TREE) $(JOBS) $(call toolchain,$(IMAGE_TREE))

# Instructions from image entry to kernel entry for the 24 MiB probe on virt.
profile: host
	@python3 tools/boot-profile --plugin $(HOST)/tools/insn-count-plugin.so \
		$(ARM)/tests/target/image-probe24m.elf

# The same for 24 MiB of real ARM code behind the probe (Debian armhf programs
# and libraries, U-Boot; downloaded once into the build tree) on A15 (virt),
# SA-1110 (collie) and ARM926 (versatilepb).
profile-real: host
	@cmake --build $(ARM) -j $(JOBS) --target image-probe-real
	@for board in virt-a15 collie versatilepb; do \
		python3 tools/boot-profile --plugin $(HOST)/tools/insn-count-plugin.so --board $$board \
			$(ARM)/tests/target/image-probe-real.elf || exit 1; done

# Throughput of the XZ decoder against liblzma over the toolchain's ARM
# libraries, compressed with the image's settings (kept in the build tree).
bench-xz: host
	@$(HOST)/tests/host/xz/xz_bench \
		$$(python3 tests/host/xz/make_bench_corpus.py $(HOST)/tests/host/xz/bench) 9

clean:
	rm -rf $(BUILD)
