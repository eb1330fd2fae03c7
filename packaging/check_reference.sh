#!/bin/sh
# Usage: check_reference.sh CONFIG_CPP REFERENCE_MD
# The configuration reference (and so its man page) names exactly the elements and
# attributes the bridge's loader accepts: each ReadX function of CONFIG_CPP reads
# element X, and the names in its OnlyKnown lists are X's attributes; the reference
# lists them under "### X" in its ELEMENTS section, as the names before the colon of
# each item.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk '/^bool Read[A-Z][A-Za-z]*\(CParseState/ { el = $2; sub(/^Read/, "", el); sub(/\(.*/, "", el); next }
     /^[a-z].*\(/ && !/^bool Read/ { el = "" }
     el != "" && /OnlyKnown\(\{/ {
       s = $0; sub(/.*OnlyKnown\(\{/, "", s); sub(/\}.*/, "", s)
       n = split(s, names, ",")
       for (i = 1; i <= n; i++) { gsub(/[ "]/, "", names[i]); print el " " names[i] }
     }' "$1" | LC_ALL=C sort -u > "$tmp/loader"
awk '/^## ELEMENTS/ { on = 1; next }
     on && /^## / { on = 0 }
     on && /^### / { el = $2; next }
     on && /^- / {
       s = $0; sub(/^- /, "", s); sub(/:.*/, "", s); gsub(/\([^)]*\)/, "", s)
       n = split(s, names, ",")
       for (i = 1; i <= n; i++) { gsub(/[ `]/, "", names[i]); if (names[i] != "") print el " " names[i] }
     }' "$2" | LC_ALL=C sort -u > "$tmp/reference"
[ -s "$tmp/loader" ] || { echo "check_reference: no attributes found in $1" >&2; exit 1; }
missing=$(LC_ALL=C comm -23 "$tmp/loader" "$tmp/reference" | tr '\n' ';')
stale=$(LC_ALL=C comm -13 "$tmp/loader" "$tmp/reference" | tr '\n' ';')
[ -z "$missing" ] || echo "check_reference: $2 lacks what the loader reads: $missing" >&2
[ -z "$stale" ] || echo "check_reference: $2 names what the loader does not read: $stale" >&2
[ -z "$missing$stale" ] || exit 1
echo "check_reference: $2 names the $(wc -l < "$tmp/loader") attributes the loader reads"
