#!/bin/sh
# Usage: cmake/check_debs.sh DIR ARCH [OTHER_DIR]
# Checks the Debian packages that make deb left in DIR for the Debian architecture ARCH:
# exactly the five packages (an install rule without a component would add a sixth),
# each of that architecture and version with its Multi-Arch field, files only where
# Debian wants them (libraries and architecture-dependent development files in the
# multiarch directory), copyright and changelog in each, the expected files and
# dependencies, shlibs and ldconfig triggers for the libraries (and no ldconfig scripts
# beside them), the conffiles, and machine code of that architecture.
# With OTHER_DIR (the same packages for another architecture), every file that both
# builds of a Multi-Arch: same package ship at one path must be byte for byte the same,
# or the two could not be installed side by side.
set -eu
dir=$1
arch=$2
other=${3:-}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH -a"$arch" 2>/dev/null)
case $arch in
  amd64) machine="X86-64" ;;
  armhf) machine="ARM" ;;
  *) machine="" ;;
esac
version=$(sed -n 's/^project(coopkit VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
sover=${version%%.*}
fail() { echo "check_debs: $*" >&2; exit 1; }

lib0=libcoopkit$sover
bridge0=libcoopkit-bridge$sover
expected="coopkit-tools $lib0 $bridge0 libcoopkit-bridge-dev libcoopkit-dev"
expected=$(for p in $expected; do echo "$p"; done | LC_ALL=C sort | tr '\n' ' ')
names=$(for f in "$dir"/*.deb; do dpkg-deb -f "$f" Package; done | LC_ALL=C sort | tr '\n' ' ')
[ "$names" = "$expected" ] || fail "$dir holds packages [$names], expected [$expected]"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deb() { echo "$dir/$1_${version}_$arch.deb"; }
for pkg in $names; do
  f=$(deb "$pkg")
  [ -f "$f" ] || fail "$pkg is not in $(basename "$f")"
  [ "$(dpkg-deb -f "$f" Architecture)" = "$arch" ] || fail "$pkg is not for $arch"
  [ "$(dpkg-deb -f "$f" Version)" = "$version" ] || fail "$pkg is not version $version"
  case $pkg in
    coopkit-tools) want=foreign ;;
    *) want=same ;;
  esac
  [ "$(dpkg-deb -f "$f" Multi-Arch)" = "$want" ] || fail "$pkg is not Multi-Arch: $want"
  dpkg-deb -f "$f" Maintainer | grep -q '^[^<]* <[^@ ]*@[^@ ]*\.[a-z]*>$' || fail "$pkg has no maintainer address"
  dpkg-deb -c "$f" | awk '{ print $6 }' > "$tmp/$pkg.list"
  allowed="-e ^\./$ -e ^\./usr/$ -e ^\./usr/include/ -e ^\./usr/share/ -e ^\./usr/lib/$ -e ^\./usr/lib/$multiarch/"
  [ "$pkg" = coopkit-tools ] && allowed="$allowed -e ^\./usr/bin/ -e ^\./etc/$ -e ^\./etc/coopkit/
    -e ^\./lib/$ -e ^\./lib/systemd/$ -e ^\./lib/systemd/system/$ -e ^\./lib/systemd/system/coopkit-"
  # shellcheck disable=SC2086
  stray=$(grep -v $allowed "$tmp/$pkg.list" || true)
  [ -z "$stray" ] || fail "$pkg has files where it should not: $stray"
  mkdir -p "$tmp/$pkg" "$tmp/$pkg.control"
  dpkg-deb -x "$f" "$tmp/$pkg"
  dpkg-deb -e "$f" "$tmp/$pkg.control"
  for doc in copyright changelog.gz; do
    [ -f "$tmp/$pkg/usr/share/doc/$pkg/$doc" ] || fail "$pkg lacks /usr/share/doc/$pkg/$doc"
  done
  head -n 1 "$tmp/$pkg/usr/share/doc/$pkg/copyright" |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "$pkg: the copyright file is not in the machine-readable format"
  zcat "$tmp/$pkg/usr/share/doc/$pkg/changelog.gz" | head -n 1 | grep -q "^coopkit ($version) " ||
    fail "$pkg: the changelog's latest entry is not for $version"
done

need() {
  grep -qx "\./$2" "$tmp/$1.list" || fail "$1 lacks /$2"
}
lib=usr/lib/$multiarch
need "$lib0" "$lib/libcoopkit.so.$sover"
need "$lib0" "$lib/libcoopkit.so.$version"
need libcoopkit-dev "$lib/libcoopkit.so"
need libcoopkit-dev "usr/include/coopkit/coopkit.h"
need libcoopkit-dev "$lib/cmake/coopkit/coopkitConfig.cmake"
need libcoopkit-dev "$lib/pkgconfig/coopkit.pc"
need "$bridge0" "$lib/libcoopkit_bridge.so.$sover"
need "$bridge0" "$lib/libcoopkit_bridge.so.$version"
need libcoopkit-bridge-dev "$lib/libcoopkit_bridge.so"
need libcoopkit-bridge-dev "usr/include/coopkit/bridge.h"
need libcoopkit-bridge-dev "$lib/cmake/coopkit/coopkitBridgeTargets.cmake"
need libcoopkit-bridge-dev "$lib/pkgconfig/coopkit-bridge.pc"
need coopkit-tools "usr/bin/coopkit"
need coopkit-tools "usr/share/man/man1/coopkit.1.gz"
need coopkit-tools "usr/share/man/man1/coopkit-bridge.1.gz"
need coopkit-tools "usr/share/man/man1/coopkit-hub.1.gz"
need coopkit-tools "lib/systemd/system/coopkit-bridge@.service"
need coopkit-tools "lib/systemd/system/coopkit-hub@.service"
need coopkit-tools "lib/systemd/system/coopkit-fleet.service"
need coopkit-tools "lib/systemd/system/coopkit-ingest@.service"
need coopkit-tools "etc/coopkit/bridge/example.xml"
need coopkit-tools "etc/coopkit/log.xml"
! grep -q 'bridge' "$tmp/libcoopkit-dev.list" || fail "libcoopkit-dev carries bridge files"
! grep -q '\.so' "$tmp/coopkit-tools.list" || fail "coopkit-tools carries a library"
printf '/etc/coopkit/bridge/example.xml\n/etc/coopkit/log.xml\n' |
  cmp -s - "$tmp/coopkit-tools.control/conffiles" ||
  fail "coopkit-tools does not mark its two configurations as conffiles"

depends() {  # depends PKG DEPENDENCY
  dpkg-deb -f "$(deb "$1")" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx "$2" ||
    fail "$1 does not depend on $2"
}
depends libcoopkit-dev "$lib0 (= $version)"
depends "$bridge0" "$lib0 (= $version)"
depends libcoopkit-bridge-dev "$bridge0 (= $version)"
depends libcoopkit-bridge-dev "libcoopkit-dev (= $version)"
depends coopkit-tools "$lib0 (= $version)"
depends coopkit-tools "$bridge0 (= $version)"
dpkg-deb -f "$(deb "$lib0")" Depends | grep -q "libc6" || fail "$lib0 names no C library dependency"
dpkg-deb -f "$(deb "$bridge0")" Depends | grep -q "libmosquitto1" || fail "$bridge0 does not depend on libmosquitto1"
dpkg-deb -f "$(deb "$bridge0")" Depends | grep -q "libsqlite3-0" || fail "$bridge0 does not depend on libsqlite3-0"

# Packages built against a library learn its package from the shlibs file, and the
# linker cache follows it through the ldconfig trigger alone.
for pair in "$lib0 libcoopkit" "$bridge0 libcoopkit_bridge"; do
  set -- $pair
  grep -q "^$2 $sover $1 (>= $version)$" "$tmp/$1.control/shlibs" ||
    fail "$1 has no shlibs line for $2.so.$sover"
  grep -qx "activate-noawait ldconfig" "$tmp/$1.control/triggers" || fail "$1 does not trigger ldconfig"
  ! grep -qs ldconfig "$tmp/$1.control/postinst" "$tmp/$1.control/postrm" ||
    fail "$1 runs ldconfig from a maintainer script beside its trigger"
done

# Every ELF file of the packages carries code for the architecture, stripped.
elf_files=0
for file in $(find "$tmp" -type f); do
  head -c 4 "$file" | grep -q "ELF" || continue
  got=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  case $got in
    *"$machine"*) ;;
    *) fail "${file#"$tmp"/} is for '$got', not $arch" ;;
  esac
  ! readelf -S "$file" | grep -q '\.debug_info' || fail "${file#"$tmp"/} is not stripped"
  elf_files=$((elf_files + 1))
done
[ "$elf_files" -ge 3 ] || fail "found $elf_files ELF files, expected the two libraries and the tool at least"

if [ -n "$other" ]; then
  for pkg in $names; do
    [ "$pkg" = coopkit-tools ] && continue
    o=$(ls "$other/${pkg}_${version}_"*.deb)
    mkdir -p "$tmp/other/$pkg"
    dpkg-deb -x "$o" "$tmp/other/$pkg"
    (cd "$tmp/$pkg" && find . -type f) | while read -r path; do
      [ -e "$tmp/other/$pkg/$path" ] || continue
      cmp -s "$tmp/$pkg/$path" "$tmp/other/$pkg/$path" ||
        fail "$pkg: ${path#./} differs from $(basename "$o"), so the two cannot be installed together"
    done
  done
  echo "check_debs: the Multi-Arch: same packages share only identical files with $other"
fi
echo "check_debs: $dir: $(echo "$names" | wc -w) packages for $arch, fields, paths and machine code as expected"
