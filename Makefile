# Thin wrapper over the CMake presets (see CMakePresets.json).
.PHONY: all build demo test asan tsan armhf memcheck fuzz bench fleet-bench clean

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

# Fleet benchmarks (as root): the side-by-side run in network namespaces (a mosquitto
# broker per device beside coopkit's bridge, same faults), then the scale run.
FLEET_PACKAGES := mosquitto mosquitto-clients libmosquitto-dev libsqlite3-dev nftables \
	iproute2 vde2 pkg-config
fleet-bench:
	@if [ "$$(id -u)" != 0 ]; then echo "fleet-bench: network namespaces need root"; exit 1; fi
	@missing=""; for p in $(FLEET_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get install -y -qq --no-install-recommends $$missing || \
	    { apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; }; \
	fi
	cmake --preset bench
	cmake --build --preset bench --target coopkit_tool fleet_traffic fleet_mqtt
	bench/fleet/side_by_side.sh build/bench
	bench/fleet/scale.sh build/bench

clean:
	rm -rf build
