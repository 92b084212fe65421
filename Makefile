# Front end of the two CMake builds: the ARM image and its target programs
# (build/arm) and the host tests (build/host), which also run the ARM
# programs under QEMU.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
ARM := $(BUILD)/arm
HOST := $(BUILD)/host

.PHONY: all deps arm host check run clean bench-xz

all: host

deps:
	@tools/install-deps --quiet

arm: deps
	@cmake -S . -B $(ARM) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build $(ARM) -j $(JOBS)

host: arm
	@CC=clang CXX=clang++ cmake -S . -B $(HOST) -DMORVA_TARGET_DIR=$(abspath $(ARM)) >/dev/null
	@cmake --build $(HOST) -j $(JOBS)

# Every test: host unit, differential and fuzz tests, and the QEMU runs.
check: host
	@cd $(HOST) && ctest -j $(JOBS) --output-on-failure

# Until the boot core exists this boots the library check program.
run: arm
	@python3 tests/target/qemu_run.py --board virt-a15 --program $(ARM)/tests/target/lib_check.bin \
		--expect "0 failures"

# Throughput of the XZ decoder against liblzma over the toolchain's ARM
# libraries, compressed with the image's settings (kept in the build tree).
bench-xz: host
	@$(HOST)/tests/host/xz/xz_bench \
		$$(python3 tests/host/xz/make_bench_corpus.py $(HOST)/tests/host/xz/bench) 9

clean:
	rm -rf $(BUILD)
