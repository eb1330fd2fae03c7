#!/bin/sh
# Usage: check_units.sh TOOL UNITDIR [MANDIR...]
# Runs systemd-analyze verify on every unit in UNITDIR (one instance of each template),
# with /usr/bin/coopkit standing for TOOL (a built tool, not yet installed) and the man
# pages of each MANDIR (flat, NAME.SECTION.gz) on the man path, so that the commands and
# the Documentation= pages the units name are checked as well. Anything verify prints
# (a key it does not know, a bad value) counts as a failure.
# Without TOOL ("-"), the units are verified where they are installed.
set -eu
tool=$1
units=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
if [ "$#" -gt 0 ]; then
  for man in "$@"; do
    for page in "$man"/*.[1-8].gz; do
      [ -e "$page" ] || continue
      section=${page%.gz}
      section=${section##*.}
      mkdir -p "$tmp/man/man$section"
      ln -s "$page" "$tmp/man/man$section/"
    done
  done
  export MANPATH="$tmp/man"
fi
checked=""
for template in "$units"/coopkit*.service; do
  name=$(basename "$template")
  # One instance of each template: a port for the hub, a configuration name otherwise.
  case $name in
    coopkit-hub@.service) instance=coopkit-hub@8706.service ;;
    *@.service) instance="${name%@.service}@example.service" ;;
    *) instance=$name ;;
  esac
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
  checked="$checked $name"
done
[ -n "$checked" ] || { echo "check_units: no units in $units" >&2; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "check_units:$checked verify"
