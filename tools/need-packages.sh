#!/bin/sh
# Usage: tools/need-packages.sh PURPOSE PKG...
# Makes sure the Debian packages are installed before a make target goes on. As root it
# installs the missing ones (adding a foreign architecture such as armhf when a package
# asks for it); otherwise it prints the one apt-get line to run and exits 1.
set -eu
purpose=$1
shift

missing=""
for pkg in "$@"; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "$purpose needs packages that are not installed; run this, then the same make command again:"
  for arch in $(printf '%s\n' $missing | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" ||
      printf '  sudo dpkg --add-architecture %s && sudo apt-get update &&\n' "$arch"
  done
  echo "  sudo apt-get install --no-install-recommends$missing"
  exit 1
fi

echo "== $purpose: installing$missing"
export DEBIAN_FRONTEND=noninteractive
update_needed=0
for arch in $(printf '%s\n' $missing | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    update_needed=1
  fi
done
# A fresh root has no package lists: install from the cached lists when they serve,
# else fetch them once and try again.
# shellcheck disable=SC2086
if [ "$update_needed" = 1 ] ||
  ! apt-get install -y -qq --no-install-recommends $missing </dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing </dev/null
fi
