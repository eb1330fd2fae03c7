# Thin wrapper over the CMake presets (see CMakePresets.json).
.PHONY: all build demo test clang asan tsan armhf memcheck fuzz bench fleet-bench deb clean

# Tests run in parallel, one per processor up to 8: the IPC tests keep timing
# rules, and more parallel processes than cores only make a loaded machine slower.
# nproc counts the processors this process may use (taskset narrows it).
NPROC := $(shell nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL ?= $(shell [ $(NPROC) -gt 8 ] && echo 8 || echo $(NPROC))

# The targets that run tests run them as one scope (a tag and a temporary folder of
# their own) and fail, naming it, when a process, temporary file or network namespace
# of the run is left at the end (tools/run_scoped.sh, tools/check_leftovers.sh).
SCOPED := tools/run_scoped.sh

all: build

# What each target needs of a fresh Debian 12 machine with make: tools/need-packages.sh
# installs the missing packages when run as root, and otherwise prints the apt-get line
# and stops.
NEED := tools/need-packages.sh
# The tool carries the fleet bridge, hence the MQTT client library and SQLite; its tests
# start brokers of their own and make throwaway certificates.
# The fleet viewer (`coopkit fleet`) in the tool serves HTTP through libmicrohttpd.
DEMO_PACKAGES := cmake ninja-build g++ libmosquitto-dev libsqlite3-dev libmicrohttpd-dev
# The fleet view's end-to-end test also wants chromium and promtool (Debian's prometheus);
# without them it reports itself skipped (.ci/run installs them).
TEST_PACKAGES := $(DEMO_PACKAGES) libgtest-dev python3 mosquitto mosquitto-clients openssl curl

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
	$(SCOPED) cmake --workflow --preset default

# The test suite built with clang-14 as well, at -O0.
clang:
	@$(NEED) "make clang" $(TEST_PACKAGES) clang-14 libclang-rt-14-dev
	$(SCOPED) cmake --workflow --preset clang

asan:
	@$(NEED) "make asan" $(TEST_PACKAGES)
	$(SCOPED) cmake --workflow --preset asan

tsan:
	@$(NEED) "make tsan" $(TEST_PACKAGES)
	$(SCOPED) setarch "$$(uname -m)" -R cmake --workflow --preset tsan

armhf:
	@$(NEED) "make armhf" $(TEST_PACKAGES) g++-arm-linux-gnueabihf qemu-user libgtest-dev:armhf \
	  libmosquitto-dev:armhf libsqlite3-dev:armhf libmicrohttpd-dev:armhf
	$(SCOPED) cmake --workflow --preset armhf

memcheck: build
	@$(NEED) "make memcheck" valgrind
	$(SCOPED) tools/memcheck.sh build/default

# Every fuzz target for 30 seconds from its seed corpus (clang-14 with libFuzzer).
fuzz:
	@$(NEED) "make fuzz" cmake ninja-build clang-14 libclang-rt-14-dev
	$(SCOPED) fuzz/run_short.sh 30

# Side-by-side benchmark: installs the missing anchor libraries (as root), builds the
# Release preset and prints the table.
BENCH_PACKAGES := pkg-config libicu-dev libssl-dev libexpat1-dev libpugixml-dev \
	libtinyxml2-dev libspdlog-dev libfmt-dev
bench:
	@$(NEED) "make bench" $(DEMO_PACKAGES) $(BENCH_PACKAGES)
	cmake --preset bench
	cmake --build --preset bench --target compare
	./build/bench/bench/compare

# Fleet benchmarks (as root): the side-by-side run in network namespaces (a mosquitto
# broker per device beside coopkit's bridge, same faults), then the scale run.
FLEET_PACKAGES := $(DEMO_PACKAGES) mosquitto mosquitto-clients nftables iproute2 vde2 pkg-config
fleet-bench:
	@if [ "$$(id -u)" != 0 ]; then echo "fleet-bench: network namespaces need root"; exit 1; fi
	@$(NEED) "make fleet-bench" $(FLEET_PACKAGES)
	cmake --preset bench
	cmake --build --preset bench --target coopkit_tool fleet_traffic fleet_mqtt
	bench/fleet/side_by_side.sh build/bench
	bench/fleet/scale.sh build/bench

# Debian packages for this machine and for armhf (cross-built), in build/deb/packages
# and build/deb-armhf/packages; dpkg-shlibdeps needs the armhf libraries to name them,
# and the man pages come from the built tool's --help (the armhf one run under qemu).
DEB_PACKAGES := $(DEMO_PACKAGES) g++-arm-linux-gnueabihf dpkg-dev file help2man qemu-user \
	libc6:armhf libgcc-s1:armhf libstdc++6:armhf libmosquitto-dev:armhf libsqlite3-dev:armhf \
	libmicrohttpd-dev:armhf
deb:
	@$(NEED) "make deb" $(DEB_PACKAGES)
	rm -rf build/deb/packages build/deb-armhf/packages
	cmake --workflow --preset deb
	cmake --workflow --preset deb-armhf
	@ls build/deb/packages/*.deb build/deb-armhf/packages/*.deb

clean:
	rm -rf build
