#!/bin/bash
# Usage: packaging/test_packages.sh NATIVE_DIR ARMHF_DIR   (as root, from the source tree)
# What a device operator and a cross-building developer do with the packages, on this
# machine: lintian on every package (any error or warning fails), the amd64 and armhf
# library and development packages installed side by side with the amd64 tools, the
# tool and the units checked where they landed, examples/host and a bridge host built
# natively and for armhf against the installed files (CMake package and pkg-config),
# the armhf programs run under qemu; then the tools package installed, upgraded with
# running services and removed (test_upgrade.sh). Everything installed is purged on
# exit, also when a step fails, and a leftover of an earlier run is purged first.
set -euo pipefail
native=$1
armhf=$2
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(coopkit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
sover=${version%%.*}
libs=("libcoopkit$sover" libcoopkit-dev "libcoopkit-bridge$sover" libcoopkit-bridge-dev)
all=(coopkit-tools "${libs[@]}")

echo "-- lintian"
lintian --fail-on error,warning "$native"/*.deb "$armhf"/*.deb
echo "lintian: no errors or warnings in $(ls "$native"/*.deb "$armhf"/*.deb | wc -l) packages"

[ "$(id -u)" = 0 ] || { echo "test_packages: installing the packages needs root" >&2; exit 1; }
work=$(mktemp -d)
purge() {
  local installed=()
  for pkg in "${all[@]}"; do
    for a in "$arch" armhf; do
      dpkg-query -W "$pkg:$a" > /dev/null 2>&1 && installed+=("$pkg:$a")
    done
  done
  [ "${#installed[@]}" -eq 0 ] || dpkg --purge "${installed[@]}" > /dev/null
}
cleanup() {
  purge || true
  rm -rf "$work"
}
trap cleanup EXIT
purge

echo "-- dpkg -i: amd64 and armhf libraries and development files side by side, amd64 tools"
dpkg -i "$native"/*.deb > /dev/null
armhf_debs=()
for p in "${libs[@]}"; do armhf_debs+=("$armhf/${p}_${version}_armhf.deb"); done
dpkg -i "${armhf_debs[@]}" > /dev/null
dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Multi-Arch}\n' "${all[@]/%/:$arch}" \
  "${libs[@]/%/:armhf}"
# The native tool still finds its own library beside the armhf one.
/usr/bin/coopkit --version
[ "$(printf Man | coopkit base64)" = TWFu ]
ldd /usr/bin/coopkit | grep -q "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libcoopkit.so.$sover "

echo "-- what the tools package put in place"
man -w coopkit coopkit-bridge coopkit-hub > /dev/null
dpkg-query -W -f='${Conffiles}\n' coopkit-tools | grep -q ' /etc/coopkit/log.xml '
dpkg-query -W -f='${Conffiles}\n' coopkit-tools | grep -q ' /etc/coopkit/bridge/example.xml '
packaging/check_units.sh - /lib/systemd/system
mkdir -p "$work/state" "$work/log"
sed "s#/var/lib/coopkit/bridge/example/#$work/state/#" /etc/coopkit/bridge/example.xml > "$work/example.xml"
coopkit bridge --check "$work/example.xml"
# As the docs' first step: the installed example checked before any first start, whose
# store folder the service makes only then.
[ "$(coopkit bridge --check /etc/coopkit/bridge/example.xml 2> /dev/null)" = "config ok" ] ||
  { echo "test_packages: bridge --check of the installed example.xml failed" >&2; exit 1; }
# The package makes no /var/log/coopkit (a service that logs there has systemd make it):
# the logger's configuration is checked pointed at a folder of the test's.
sed "s#<Path>/var/log/coopkit</Path>#<Path>$work/log</Path>#" /etc/coopkit/log.xml > "$work/log.xml"
coopkit log check "$work/log.xml" > /dev/null
packaging/check_doc_links.sh /usr/share/doc/coopkit-tools

# A host linking the bridge as well: coopkit::coopkit_bridge from libcoopkit-bridge-dev.
mkdir -p "$work/bridge-host"
cat > "$work/bridge-host/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.16)
project(bridge_host LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(coopkit 0 REQUIRED COMPONENTS bridge)
add_executable(bridge_host main.cpp)
target_link_libraries(bridge_host PRIVATE coopkit::coopkit_bridge)
END
cat > "$work/bridge-host/main.cpp" <<'END'
#include <coopkit/bridge.h>
#include <stdio.h>
int main() {
    coopkit_bridge::STBridgeStats_ stStats;
    stStats.un64Published = 3;
    puts(coopkit_bridge::BridgeStatsLine(stStats).c_str());
    return 0;
}
END

quiet() {  # quiet COMMAND...: its output only when it fails
  "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; echo "test_packages: failed: $*" >&2; return 1; }
}
build_hosts() {  # build_hosts NAME [CMAKE ARGUMENTS...]
  local name=$1
  shift
  quiet cmake -S examples/host -B "$work/$name/host" -G Ninja "$@"
  quiet cmake --build "$work/$name/host"
  quiet cmake -S "$work/bridge-host" -B "$work/$name/bridge" -G Ninja "$@"
  quiet cmake --build "$work/$name/bridge"
}
run_host() {  # run_host COMMAND...: examples/host, whose log folder is removed afterwards
  local out
  out=$("$@") || { echo "$out" >&2; echo "test_packages: failed: $*" >&2; return 1; }
  echo "$out" | tail -n 1
  rm -rf "$(echo "$out" | sed -n 's#.*(log in \(/tmp/coopkit-host-[A-Za-z0-9]*\)).*#\1#p')"
}
expect_stats() {  # expect_stats COMMAND...
  "$@" | grep -q '^stats published=3 ' || { echo "test_packages: $* printed no counts" >&2; exit 1; }
}

echo "-- examples/host and a bridge host, native, against the installed amd64 packages"
build_hosts native
ldd "$work/native/host/host_example" | grep -q "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libcoopkit.so.$sover "
run_host "$work/native/host/host_example"
expect_stats "$work/native/bridge/bridge_host"
g++ -std=c++17 examples/host/main.cpp -o "$work/host-pc" $(pkg-config --cflags --libs coopkit)
run_host "$work/host-pc"
g++ -std=c++17 "$work/bridge-host/main.cpp" -o "$work/bridge-pc" $(pkg-config --cflags --libs coopkit-bridge)
expect_stats "$work/bridge-pc"

echo "-- the same for armhf against the installed armhf packages, run under qemu"
build_hosts armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_LIBRARY_ARCHITECTURE=arm-linux-gnueabihf
for elf in "$work/armhf/host/host_example" "$work/armhf/bridge/bridge_host"; do
  readelf -h "$elf" | grep -q 'Machine: *ARM' || { echo "$elf is not an ARM program" >&2; exit 1; }
done
run_host qemu-arm -L / "$work/armhf/host/host_example"
expect_stats qemu-arm -L / "$work/armhf/bridge/bridge_host"
arm-linux-gnueabihf-g++ -std=c++17 examples/host/main.cpp -o "$work/host-pc-armhf" \
  $(PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig pkg-config --cflags --libs coopkit)
run_host qemu-arm -L / "$work/host-pc-armhf"
arm-linux-gnueabihf-g++ -std=c++17 "$work/bridge-host/main.cpp" -o "$work/bridge-pc-armhf" \
  $(PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig pkg-config --cflags --libs coopkit-bridge)
expect_stats qemu-arm -L / "$work/bridge-pc-armhf"

purge
left=$(dpkg -l | grep coopkit || true)
[ -z "$left" ] || { echo "test_packages: still installed: $left" >&2; exit 1; }

echo "-- install, upgrade with running services, remove"
packaging/test_upgrade.sh "$native"
echo "test_packages: lintian clean, installed side by side, hosts built and run for $arch and armhf, purged; services carried through an upgrade"
