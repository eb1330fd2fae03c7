#!/bin/sh
# Usage: check_configs.sh TOOL ETCDIR UNITDIR
# The default configurations the tools package ships pass the tool's own checks:
# `coopkit bridge --check` on bridge/example.xml and `coopkit log check` on log.xml.
# Their directories (the bridge's store, the log files) are made by the service or the
# package on a device, so the check runs on copies that point into a temporary folder;
# the store must also lie in the state directory the bridge unit gives that instance.
set -eu
tool=$1
etc=$2
units=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_configs: $*" >&2; exit 1; }

# coopkit-bridge@example.service keeps its state in /var/lib/ + StateDirectory with %i.
state=$(sed -n 's/^StateDirectory=//p' "$units/coopkit-bridge@.service" | sed 's/%i/example/g')
[ -n "$state" ] || fail "coopkit-bridge@.service has no StateDirectory"
store_dir=/var/lib/$state
grep -q "<Store path=\"$store_dir/[^\"/]*\"" "$etc/bridge/example.xml" ||
  fail "bridge/example.xml keeps its store outside $store_dir, the service's state directory"
mkdir -p "$tmp/state"
sed "s#\"$store_dir/#\"$tmp/state/#" "$etc/bridge/example.xml" > "$tmp/example.xml"
out=$("$tool" bridge --check "$tmp/example.xml" 2>&1) || fail "bridge --check bridge/example.xml: $out"

grep -q "<Path>/var/log/coopkit</Path>" "$etc/log.xml" || fail "log.xml does not write to /var/log/coopkit"
mkdir -p "$tmp/log"
sed "s#<Path>/var/log/coopkit</Path>#<Path>$tmp/log</Path>#" "$etc/log.xml" > "$tmp/log.xml"
out=$("$tool" log check "$tmp/log.xml" 2>&1) || fail "log check log.xml: $out"
echo "check_configs: bridge/example.xml and log.xml pass the tool's checks"
