#!/bin/sh
# Usage: check_man.sh MANDIR INCLUDEDIR TOOL [WORD...]
# Checks that the man pages in MANDIR are in step with the tool: one page per command
# its --help lists and none for a command it no longer has, each page naming exactly
# the options the command's --help names (besides those in the page's added sections
# from INCLUDEDIR), and the version --version prints.
set -eu
man=$1
includes=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "check_man: $*" >&2; failures=$((failures + 1)); }

# Option words as a reader sees them: --name and -x, with roff's escapes removed.
options() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' | grep -oE '(^|[^A-Za-z0-9-])--?[A-Za-z][A-Za-z0-9-]*' |
    sed 's/^[^-]*//' | LC_ALL=C sort -u
}

version=$("$@" --version | sed -n '1s/^coopkit //p')
"$@" --help | awk 'tolower($0) ~ /^commands:?[ \t]*$/ { on = 1; next }
                   on && /^[ \t]+[a-z0-9][a-z0-9-]*[ \t]/ { print $1; next }
                   on && /^[^ \t]/ { on = 0 }' > "$tmp/commands"
[ -s "$tmp/commands" ] || fail "no commands found in the tool's --help"

check_page() {  # check_page NAME [COMMAND]
  name=$1
  shift
  page=$man/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "no man page $name.1.gz for '$*'"
    return
  fi
  zcat "$page" > "$tmp/page"
  sed -n '1,/^\.TH/p' "$tmp/page" | grep -q "^\.TH $(echo "$name" | tr a-z A-Z) \"1\" \"[^\"]*\" \"$name $version\"" ||
    fail "$name.1.gz: title line does not carry version $version: $(grep '^\.TH' "$tmp/page")"
  "$@" --help | options > "$tmp/help.opts"
  options < "$tmp/page" > "$tmp/page.opts"
  if [ -f "$includes/$name.h2m" ]; then options < "$includes/$name.h2m"; fi > "$tmp/extra.opts"
  missing=$(LC_ALL=C comm -23 "$tmp/help.opts" "$tmp/page.opts" | tr '\n' ' ')
  stale=$(LC_ALL=C comm -13 "$tmp/help.opts" "$tmp/page.opts" | LC_ALL=C comm -23 - "$tmp/extra.opts" |
            tr '\n' ' ')
  [ -z "$missing" ] || fail "$name.1.gz lacks options that --help names: $missing"
  [ -z "$stale" ] || fail "$name.1.gz names options that --help does not: $stale"
}

check_page coopkit "$@"
while read -r cmd; do
  check_page "coopkit-$cmd" "$@" "$cmd"
done < "$tmp/commands"
for page in "$man"/coopkit-*.1.gz; do
  [ -e "$page" ] || continue
  cmd=$(basename "$page" .1.gz)
  grep -qx "${cmd#coopkit-}" "$tmp/commands" || fail "$(basename "$page") is for a command the tool does not have"
done
[ "$failures" -eq 0 ] || exit 1
echo "check_man: $(($(wc -l < "$tmp/commands") + 1)) pages in step with the tool's --help, version $version"
