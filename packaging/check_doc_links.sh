#!/bin/sh
# Usage: check_doc_links.sh DOCDIR
#    or: check_doc_links.sh --install BUILD_DIR
# Every relative link of the Markdown files in DOCDIR (a file, or a file#anchor) names a
# file that is there: the documentation the tools package installs keeps the layout of
# the source tree, so its links resolve on the device. With --install, DOCDIR is
# coopkit-tools' documentation folder of the Tools component of BUILD_DIR, installed
# into a temporary prefix first.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$1" = --install ]; then
  cmake --install "$2" --component Tools --prefix "$tmp/prefix" > /dev/null
  dir=$tmp/prefix/share/doc/coopkit-tools
else
  dir=$1
fi
[ -f "$dir/README.md" ] || { echo "check_doc_links: no README.md in $dir" >&2; exit 1; }
find "$dir" -name '*.md' | sort > "$tmp/files"
[ -s "$tmp/files" ] || { echo "check_doc_links: no Markdown files in $dir" >&2; exit 1; }
broken=0
links=0
while read -r md; do
  # Links outside code blocks: ](target) or ](target "title").
  awk '/^```/ { code = !code; next } !code' "$md" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//; s/ .*//' |
    grep -v -e '^[a-z][a-z]*:' -e '^#' > "$tmp/links" || true
  while read -r link; do
    links=$((links + 1))
    target=${link%%#*}
    if [ ! -e "$(dirname "$md")/$target" ]; then
      echo "check_doc_links: ${md#"$dir"/}: $link does not resolve" >&2
      broken=$((broken + 1))
    fi
  done < "$tmp/links"
done < "$tmp/files"
[ "$broken" -eq 0 ] || exit 1
echo "check_doc_links: the $links relative links of $(wc -l < "$tmp/files") files in $dir resolve"
