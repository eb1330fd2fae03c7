#!/bin/sh
# Usage: md2man.sh SOURCE.md VERSION > PAGE.SECTION
# Writes the man page of a reference kept as Markdown, so that the reference and its man
# page are one text. The subset it reads: a first line "# NAME(SECTION): summary", text
# up to the first "## " heading (a note for the repository, left out of the page),
# "## " and "### " headings, paragraphs, "- " items (with indented continuation lines),
# ``` blocks, and `code` (bold) inside lines; [text](link) becomes its text.
# SOURCE_DATE_EPOCH, when set, fixes the date in the page.
set -eu
src=$1
version=$2
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)
awk -v version="$version" -v date="$date" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  return s
}
function inline(s,    out, i, n, parts) {
  s = esc(s)
  while (match(s, /\[[^]]*\]\([^)]*\)/)) {
    t = substr(s, RSTART + 1, RLENGTH - 2)
    sub(/\]\(.*/, "", t)
    s = substr(s, 1, RSTART - 1) t substr(s, RSTART + RLENGTH)
  }
  n = split(s, parts, "`")
  out = parts[1]
  for (i = 2; i <= n; i++) out = out ((i % 2 == 0) ? "\\fB" : "\\fR") parts[i]
  return out
}
function line(s) {
  if (s ~ /^[.\047]/) s = "\\&" s
  print s
}
NR == 1 {
  if (!match($0, /^# [^ (]+\([1-8]\): /)) { print "md2man: line 1 is not \"# NAME(SECTION): summary\"" > "/dev/stderr"; exit 1 }
  name = $2
  sub(/\(.*/, "", name)
  section = $2
  sub(/^[^(]*\(/, "", section)
  sub(/\).*/, "", section)
  summary = $0
  sub(/^[^:]*: /, "", summary)
  printf ".TH %s %s \"%s\" \"coopkit %s\" \"coopkit\"\n", toupper(esc(name)), section, date, version
  print ".SH NAME"
  print esc(name) " \\- " esc(summary)
  next
}
/^## / { started = 1 }
!started { next }
/^```/ {
  if (code) { print ".fi"; print ".RE"; code = 0 } else { print ".PP"; print ".RS 4"; print ".nf"; code = 1 }
  next
}
code { line(esc($0)); next }
/^## / { sub(/^## /, ""); print ".SH " toupper(esc($0)); para = 0; next }
/^### / { sub(/^### /, ""); print ".SS " inline($0); para = 0; next }
/^$/ { para = 0; next }
/^- / { sub(/^- /, ""); print ".IP \\(bu 2"; line(inline($0)); para = 1; next }
{
  sub(/^ +/, "")
  if (!para) { print ".PP"; para = 1 }
  line(inline($0))
}
' "$src"
