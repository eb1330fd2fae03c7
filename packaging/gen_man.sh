#!/bin/sh
# Usage: gen_man.sh OUTDIR INCLUDEDIR TOOL [WORD...]
# Writes a gzipped man page for the coopkit tool (coopkit.1.gz) and one for each command
# its --help lists (coopkit-CMD.1.gz) into OUTDIR, with help2man from the tool's own
# --help and --version, so the pages say what the built tool says. TOOL [WORD...] is how
# to run the tool (an emulator and its options first when it is cross-built).
# INCLUDEDIR/NAME.h2m, where present, adds sections (files, see also) to page NAME.
# SOURCE_DATE_EPOCH, when set, fixes the date in the pages.
set -eu
out=$1
includes=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=$("$@" --version | sed -n '1s/^coopkit //p')
[ -n "$version" ] || { echo "gen_man: '$* --version' printed no version" >&2; exit 1; }
# The commands are the indented lines after "commands:" in the tool's help.
"$@" --help | awk 'tolower($0) ~ /^commands:?[ \t]*$/ { on = 1; next }
                   on && /^[ \t]+[a-z0-9][a-z0-9-]*[ \t]/ { name = $1; sub(/^[ \t]*[^ \t]+[ \t]+/, ""); print name "\t" $0; next }
                   on && /^[^ \t]/ { on = 0 }' > "$tmp/commands"
[ -s "$tmp/commands" ] || { echo "gen_man: no commands found in '$* --help'" >&2; exit 1; }

# help2man runs a program with --help and --version: one small script per command.
quoted=""
for word in "$@"; do
  quoted="$quoted '$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'"
done
page() {  # page NAME SUMMARY [COMMAND]
  name=$1 summary=$2
  shift 2
  printf '#!/bin/sh\nexec%s %s "$@"\n' "$quoted" "$*" > "$tmp/$name"
  chmod +x "$tmp/$name"
  set -- --no-info --section=1 --version-string="$version" \
    --name="$summary" --output="$tmp/$name.1"
  [ -f "$includes/$name.h2m" ] && set -- "$@" --include="$includes/$name.h2m"
  set -- "$@" --include="$tmp/$name.see"
  help2man "$@" "$tmp/$name"
  gzip -9n -c "$tmp/$name.1" > "$tmp/$name.1.gz"
}

# SEE ALSO: the tool's page names every command's page, each command's page the tool's.
{
  printf '[SEE ALSO]\n'
  sep=""
  while IFS="	" read -r cmd summary; do
    printf '%s\\fBcoopkit-%s\\fR(1)' "$sep" "$cmd"
    sep=", "
  done < "$tmp/commands"
  printf '\n'
} > "$tmp/coopkit.see"
while IFS="	" read -r cmd summary; do
  printf '[SEE ALSO]\n\\fBcoopkit\\fR(1)\n' > "$tmp/coopkit-$cmd.see"
done < "$tmp/commands"

mkdir -p "$out"
rm -f "$out"/coopkit*.1.gz
page coopkit "support library for cooperating processes: command-line tool"
while IFS="	" read -r cmd summary; do
  page "coopkit-$cmd" "$summary" "$cmd"
done < "$tmp/commands"
mv "$tmp"/*.1.gz "$out"/
