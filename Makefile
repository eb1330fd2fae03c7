# Thin wrapper over the CMake presets (see CMakePresets.json).
.PHONY: all build demo test asan tsan armhf memcheck fuzz bench deb clean

# Tests run in parallel, one per processor up to 8: the IPC tests keep timing
# rules, and more parallel processes than cores only make a loaded machine slower.
NPROC := $(shell nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL ?= $(shell [ $(NPROC) -gt 8 ] && echo 8 || echo $(NPROC))

all: build

# What a fresh Debian 12 machine with make lacks. tools/need-packages.sh installs the
# missing ones when run as root, and otherwise prints the apt-get line and stops.
NEED := tools/need-packages.sh
DEMO_PACKAGES := cmake ninja-build g++
TEST_PACKAGES := $(DEMO_PACKAGES) libgtest-dev python3

build:
	@$(NEED) "make build" $(TEST_PACKAGES)
	cmake --preset default
	cmake --build --preset default

# The library and the tool alone (their own build folder, no GoogleTest), then the demo.
demo:
	@$(NEED) "make demo" $(DEMO_PACKAGES)
	cmake --preset demo
	cmake --build --preset demo
	./build/demo/bin/coopkit demo

test:
	@$(NEED) "make test" $(TEST_PACKAGES)
	cmake --workflow --preset default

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

# Debian packages for this machine and for armhf (cross-built), in build/deb/packages
# and build/deb-armhf/packages; dpkg-shlibdeps needs the armhf libraries to name them.
DEB_PACKAGES := $(DEMO_PACKAGES) g++-arm-linux-gnueabihf dpkg-dev file \
	libc6:armhf libgcc-s1:armhf libstdc++6:armhf
deb:
	@$(NEED) "make deb" $(DEB_PACKAGES)
	rm -rf build/deb/packages build/deb-armhf/packages
	cmake --workflow --preset deb
	cmake --workflow --preset deb-armhf
	@ls build/deb/packages/*.deb build/deb-armhf/packages/*.deb

clean:
	rm -rf build
