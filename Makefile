# Thin wrapper over the CMake presets (see CMakePresets.json).
.PHONY: all build demo test clang asan tsan armhf memcheck fuzz bench clean

# Tests run in parallel, one per processor up to 8: the IPC tests keep timing
# rules, and more parallel processes than cores only make a loaded machine slower.
NPROC := $(shell nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL ?= $(shell [ $(NPROC) -gt 8 ] && echo 8 || echo $(NPROC))

all: build

build:
	cmake --preset default
	cmake --build --preset default

demo: build
	./build/default/bin/coopkit demo

test:
	cmake --workflow --preset default

# The test suite built with clang-14 as well, at -O0.
clang:
	cmake --workflow --preset clang

asan:
	cmake --workflow --preset asan

tsan:
	setarch "$$(uname -m)" -R cmake --workflow --preset tsan

armhf:
	cmake --workflow --preset armhf

memcheck: build
	tools/memcheck.sh build/default

# Every fuzz target for 30 seconds from its seed corpus (clang-14 with libFuzzer).
fuzz:
	fuzz/run_short.sh 30

# Side-by-side benchmark: installs the missing anchor libraries (as root), builds the
# Release preset and prints the table.
BENCH_PACKAGES := pkg-config libicu-dev libssl-dev libexpat1-dev libpugixml-dev \
	libtinyxml2-dev libspdlog-dev libfmt-dev
bench:
	@missing=""; for p in $(BENCH_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "bench: missing packages:$$missing (install them or run as root)"; exit 1; fi; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get install -y -qq --no-install-recommends $$missing || \
	    { apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; }; \
	fi
	cmake --preset bench
	cmake --build --preset bench --target compare
	./build/bench/bench/compare

clean:
	rm -rf build
