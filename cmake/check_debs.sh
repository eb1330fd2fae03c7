#!/bin/sh
# Usage: cmake/check_debs.sh DIR ARCH
# Checks the Debian packages that make deb left in DIR for the Debian architecture ARCH:
# exactly the three packages (an install rule without a component would add a fourth),
# each of that architecture, files only below /usr with libraries in the multiarch
# directory, the expected files in each, and machine code of that architecture.
set -eu
dir=$1
arch=$2
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH -a"$arch" 2>/dev/null)
case $arch in
  amd64) machine="X86-64" ;;
  armhf) machine="ARM" ;;
  *) machine="" ;;
esac
version=$(sed -n 's/^project(coopkit VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
sover=${version%%.*}
fail() { echo "check_debs: $*" >&2; exit 1; }

names=$(for f in "$dir"/*.deb; do dpkg-deb -f "$f" Package; done | LC_ALL=C sort | tr '\n' ' ')
[ "$names" = "coopkit-tools libcoopkit-dev libcoopkit$sover " ] ||
  fail "$dir holds packages [$names], expected coopkit-tools libcoopkit-dev libcoopkit$sover"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in "$dir"/*.deb; do
  pkg=$(dpkg-deb -f "$f" Package)
  [ "$(dpkg-deb -f "$f" Architecture)" = "$arch" ] || fail "$pkg is not for $arch"
  [ "$(dpkg-deb -f "$f" Version)" = "$version" ] || fail "$pkg is not version $version"
  dpkg-deb -c "$f" | awk '{ print $6 }' > "$tmp/$pkg.list"
  stray=$(grep -v -e '^\./usr/$' -e '^\./usr/bin/' -e '^\./usr/include/' -e '^\./usr/share/' \
            -e '^\./usr/lib/$' -e "^\./usr/lib/$multiarch/" "$tmp/$pkg.list" || true)
  [ -z "$stray" ] || fail "$pkg has files outside /usr/{bin,include,share,lib/$multiarch}: $stray"
  mkdir -p "$tmp/$pkg"
  dpkg-deb -x "$f" "$tmp/$pkg"
done

need() {
  grep -qx "\./$2" "$tmp/$1.list" || fail "$1 lacks /$2"
}
lib=usr/lib/$multiarch
need "libcoopkit$sover" "$lib/libcoopkit.so.$sover"
need "libcoopkit$sover" "$lib/libcoopkit.so.$version"
need libcoopkit-dev "$lib/libcoopkit.so"
need libcoopkit-dev "usr/include/coopkit/coopkit.h"
need libcoopkit-dev "$lib/cmake/coopkit/coopkitConfig.cmake"
need libcoopkit-dev "$lib/pkgconfig/coopkit.pc"
need coopkit-tools "usr/bin/coopkit"
need coopkit-tools "$lib/libcoopkit_bridge.so.$sover"
need coopkit-tools "$lib/cmake/coopkit/coopkitBridgeTargets.cmake"
dpkg-deb -f "$dir"/libcoopkit-dev_*.deb Depends | grep -q "libcoopkit$sover (= $version)" ||
  fail "libcoopkit-dev does not depend on libcoopkit$sover (= $version)"
dpkg-deb -f "$dir"/coopkit-tools_*.deb Depends | grep -q "libcoopkit$sover (= $version)" ||
  fail "coopkit-tools does not depend on libcoopkit$sover (= $version)"
dpkg-deb -f "$dir"/libcoopkit"$sover"_*.deb Depends | grep -q "libc6" ||
  fail "libcoopkit$sover names no C library dependency"

# Packages built against the library learn its package from the shlibs file, and the
# linker cache follows it through the ldconfig trigger.
dpkg-deb -e "$dir"/libcoopkit"$sover"_*.deb "$tmp/control"
grep -q "^libcoopkit $sover libcoopkit$sover (>= $version)$" "$tmp/control/shlibs" ||
  fail "libcoopkit$sover has no shlibs line for libcoopkit.so.$sover"
grep -qx "activate-noawait ldconfig" "$tmp/control/triggers" ||
  fail "libcoopkit$sover does not trigger ldconfig"

# Every ELF file of the packages carries code for the architecture.
elf_files=0
for file in $(find "$tmp" -type f); do
  head -c 4 "$file" | grep -q "ELF" || continue
  got=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  case $got in
    *"$machine"*) ;;
    *) fail "${file#"$tmp"/} is for '$got', not $arch" ;;
  esac
  elf_files=$((elf_files + 1))
done
[ "$elf_files" -ge 2 ] || fail "found $elf_files ELF files, expected the library and the tool at least"
echo "check_debs: $dir: $(echo "$names" | wc -w) packages for $arch, paths and machine code as expected"
