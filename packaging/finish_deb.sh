#!/bin/sh
# Usage: finish_deb.sh DEB MULTIARCH
# Completes a package CPack made: adds the Multi-Arch field (same or foreign), which
# CPack cannot write, and drops the postinst and postrm that only run ldconfig, since
# the package's ldconfig trigger does that already. The package is rebuilt in place with
# root as owner of every file; SOURCE_DATE_EPOCH, when set, fixes the archive times.
set -eu
deb=$1
multiarch=$2
case $multiarch in
  same | foreign) ;;
  *) echo "finish_deb: Multi-Arch '$multiarch' is neither same nor foreign" >&2; exit 1 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -R "$deb" "$tmp/root"
control=$tmp/root/DEBIAN
sed -i -e '/^Multi-Arch:/d' -e "/^Architecture:/a Multi-Arch: $multiarch" "$control/control"
grep -qx "Multi-Arch: $multiarch" "$control/control" ||
  { echo "finish_deb: $deb has no Architecture field" >&2; exit 1; }
if [ -f "$control/triggers" ]; then
  for script in postinst postrm; do
    [ -f "$control/$script" ] || continue
    # What is left once the shell's frame and the ldconfig call are taken away.
    rest=$(grep -v -x -e '#!/bin/sh' -e 'set -e' -e '' -e 'fi' -e '[[:space:]]*ldconfig' \
             -e 'if \[ "$1" = "[a-z]*" \]; then' "$control/$script" || true)
    [ -z "$rest" ] && rm "$control/$script"
  done
fi
dpkg-deb --root-owner-group -Zxz -b "$tmp/root" "$tmp/new.deb" > /dev/null
mv "$tmp/new.deb" "$deb"
