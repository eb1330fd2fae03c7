#!/bin/sh
# Usage: check_units.sh TOOL UNITDIR [MANDIR]
# Runs systemd-analyze verify on one instance of each unit template in UNITDIR, with
# /usr/bin/coopkit standing for TOOL (a built tool, not yet installed) and the man
# pages of MANDIR (flat, NAME.1.gz) on the man path, so that the commands and the
# Documentation= pages the units name are checked as well. Anything verify prints
# (a key it does not know, a bad value) counts as a failure.
# Without TOOL ("-"), the units are verified where they are installed.
set -eu
tool=$1
units=$2
man=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
if [ -n "$man" ]; then
  mkdir -p "$tmp/man/man1"
  for page in "$man"/*.1.gz; do ln -s "$page" "$tmp/man/man1/"; done
  export MANPATH="$tmp/man"
fi
# One instance of each template: a configuration name for the bridge, a port for the
# hub, a partition for ingest.
for instance in coopkit-bridge@example.service coopkit-hub@8706.service coopkit-ingest@0.service; do
  template="$units/${instance%%@*}@.service"
  if [ "$tool" = - ]; then
    ln -s "$template" "$tmp/$instance"
  else
    sed "s#/usr/bin/coopkit #$tool #" "$template" > "$tmp/$instance"
    grep -q "^ExecStart=$tool " "$tmp/$instance" ||
      { echo "check_units: $template does not start /usr/bin/coopkit" >&2; exit 1; }
  fi
  if ! systemd-analyze verify "$tmp/$instance" > "$tmp/out" 2>&1 || [ -s "$tmp/out" ]; then
    echo "check_units: systemd-analyze verify $instance:" >&2
    cat "$tmp/out" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "check_units: coopkit-bridge@, coopkit-hub@ and coopkit-ingest@.service verify"
