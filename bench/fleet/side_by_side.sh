#!/usr/bin/env bash
# Side by side on the same fleet and the same faults: the usual arrangement (a mosquitto
# broker per device bridged to the central one) and coopkit's bridge. Three devices and
# a central broker in network namespaces (see bridge/fleet/netns.sh); needs root.
#
#   bench/fleet/side_by_side.sh [BUILD_DIR]     (default build/bench; `make fleet-bench`)
#
# Namespaces carry the prefixes ckb- and ckc- (the fleet test uses ckf-), so a run here
# and the fleet test do not remove each other's.
# FLEET_DEVICES (default 3), FLEET_LINK_DOWN_S (30) and FLEET_FAULT_S (15) shape the run;
# FLEET_ONLY=defaults, tuned or coopkit runs one arrangement. The per-device brokers run
# twice: with mosquitto's defaults beside persistence, and tuned (store written after
# every change, no bound on queued messages). The central broker is tuned for the first
# faults of every run, then runs on mosquitto's stock settings (persistence off, then on
# with its defaults) for the stock rows: restarted and killed while device d1 is away
# (FLEET_STOCK=0 leaves them out; see bridge/fleet/fleet_run.sh).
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
  local name=$1 prefix=$2 arr=$3 defaults=${4:-0}
  (
    MOSQ_LOCAL_DEFAULTS=$defaults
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
if [ -z "$only" ] || [ "$only" = defaults ]; then
  echo "== per-device mosquitto (defaults) bridged to the central broker"
  run_arrangement mosquitto-defaults ckb- "$ROOT/bench/fleet/arr_mosquitto.sh" 1
fi
if [ -z "$only" ] || [ "$only" = tuned ]; then
  echo "== per-device mosquitto (tuned) bridged to the central broker"
  run_arrangement mosquitto-tuned ckb- "$ROOT/bench/fleet/arr_mosquitto.sh" 0
fi
if [ -z "$only" ] || [ "$only" = coopkit ]; then
  echo "== coopkit bridge"
  run_arrangement coopkit-bridge ckc- "$ROOT/bridge/fleet/arr_coopkit.sh"
fi

# One row per fault: lost / duplicated / reordered (drain ms) of each arrangement run.
tables=()
for name in mosquitto-defaults mosquitto-tuned coopkit-bridge; do
  [ -s "$OUT/$name.table" ] && tables+=("$OUT/$name.table")
done
if [ "${#tables[@]}" -gt 1 ]; then
  echo
  echo "== side by side: lost / duplicated / reordered (drain ms)"
  awk '
    FNR == 1 { titles[++files] = $1; next }
    { if (files == 1) names[FNR] = $1; cell[files, FNR] = $4 " / " $5 " / " $6 " (" $7 ")"; rows = FNR }
    END {
      printf "%-26s", "fault"; for (f = 1; f <= files; f++) printf " %-26s", titles[f]; printf "\n"
      for (r = 2; r <= rows; r++) {
        printf "%-26s", names[r]; for (f = 1; f <= files; f++) printf " %-26s", cell[f, r]; printf "\n"
      }
    }' "${tables[@]}"
fi
