#!/usr/bin/env bash
# Side by side on the same fleet and the same faults: the usual arrangement (a mosquitto
# broker per device bridged to the central one) and coopkit's bridge. Three devices and
# a central broker in network namespaces (see bridge/fleet/netns.sh); needs root.
#
#   bench/fleet/side_by_side.sh [BUILD_DIR]     (default build/bench; `make fleet-bench`)
#
# FLEET_DEVICES (default 3), FLEET_LINK_DOWN_S (30) and FLEET_FAULT_S (15) shape the run;
# FLEET_ONLY=mosquitto or FLEET_ONLY=coopkit runs one arrangement.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "side_by_side: network namespaces need root"; exit 1; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/bench}")
FLEET_TRAFFIC="$BUILD/bin/fleet_traffic"
FLEET_MQTT="$BUILD/bin/fleet_mqtt"
TOOL="$BUILD/bin/coopkit"
FLEET_DEVICES=${FLEET_DEVICES:-3}
OUT=$(mktemp -d /tmp/coopkit-fleet-bench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# One arrangement in a subshell of its own: its namespaces, its work directory, its trap.
run_arrangement() {
  local name=$1 prefix=$2 arr=$3
  (
    FLEET_WORK=$(mktemp -d /tmp/coopkit-fleet-$name.XXXXXX)
    FLEET_PREFIX=$prefix
    source "$ROOT/bridge/fleet/netns.sh"
    source "$ROOT/bridge/fleet/fleet_run.sh"
    source "$arr"
    trap 'fleet_teardown; rm -rf "$FLEET_WORK"' EXIT
    fleet_main
    fleet_report --title "$name"
  ) >"$OUT/$name.table"
  cat "$OUT/$name.table"
}

only=${FLEET_ONLY:-}
if [ -z "$only" ] || [ "$only" = mosquitto ]; then
  echo "== per-device mosquitto bridged to the central broker"
  run_arrangement mosquitto-bridge ckb- "$ROOT/bench/fleet/arr_mosquitto.sh"
fi
if [ -z "$only" ] || [ "$only" = coopkit ]; then
  echo "== coopkit bridge"
  run_arrangement coopkit-bridge ckf- "$ROOT/bridge/fleet/arr_coopkit.sh"
fi

if [ -s "$OUT/mosquitto-bridge.table" ] && [ -s "$OUT/coopkit-bridge.table" ]; then
  echo
  echo "== side by side: lost / duplicated / reordered (drain ms)"
  printf '%-26s %-28s %-28s\n' fault "mosquitto-bridge" "coopkit-bridge"
  paste -d'\n' "$OUT/mosquitto-bridge.table" "$OUT/coopkit-bridge.table" | awk '
    NR % 2 == 1 { name = $1; a = $4 " / " $5 " / " $6 " (" $7 ")"; next }
    NR > 2 && $1 == name { printf "%-26s %-28s %-28s\n", name, a, $4 " / " $5 " / " $6 " (" $7 ")" }'
fi
