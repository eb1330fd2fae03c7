#!/usr/bin/env bash
# Side by side on a broker cluster, the same node faults for both: the usual arrangement
# (a mosquitto per device bridged to the cluster with every node as an address) and
# coopkit's bridge (every node as a <Broker>). Three ejabberd nodes and three devices in
# network namespaces (bridge/cluster/cluster_nodes.sh, bridge/cluster/cluster_run.sh);
# needs root and ejabberd.
#
#   bench/fleet/cluster_side_by_side.sh [BUILD_DIR]     (default build/bench)
#
# Namespaces carry the prefix cky- (the cluster test uses ckx-). FLEET_ONLY=defaults,
# tuned or coopkit runs one arrangement; the per-device mosquittos run with their
# defaults beside persistence, and tuned, as in side_by_side.sh. The cluster's nodes are
# the same in every run (session expiry 30 days, queue bound CLUSTER_MAX_QUEUE, ACLs).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "cluster_side_by_side: network namespaces need root"; exit 1; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/bench}")
FLEET_TRAFFIC="$BUILD/bin/fleet_traffic"
FLEET_MQTT="$BUILD/bin/fleet_mqtt"
TOOL="$BUILD/bin/coopkit"
FLEET_DEVICES=3
OUT=$(mktemp -d /tmp/coopkit-cluster-bench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

run_arrangement() {
  local name=$1 arr=$2 defaults=${3:-0}
  (
    MOSQ_LOCAL_DEFAULTS=$defaults
    # The mosquitto bridges map their topics to the cluster's layout: always its ACLs.
    [ "$name" = coopkit-bridge ] || CLUSTER_ACL=on
    FLEET_WORK=$(mktemp -d /tmp/coopkit-cluster-$name.XXXXXX)
    FLEET_PREFIX=cky-
    source "$ROOT/bridge/fleet/netns.sh"
    source "$ROOT/bridge/fleet/fleet_run.sh"
    source "$ROOT/bridge/cluster/cluster_nodes.sh"
    source "$ROOT/bridge/cluster/cluster_run.sh"
    source "$arr"
    trap 'for p in "${CLUSTER_MOVE_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; fleet_teardown; rm -rf "$FLEET_WORK"' EXIT
    if [ "$name" = coopkit-bridge ]; then arr_cluster_check >&2; fi
    cluster_main
    cluster_report --title "$name"
  ) >"$OUT/$name.table"
  cat "$OUT/$name.table"
}

only=${FLEET_ONLY:-}
if [ -z "$only" ] || [ "$only" = defaults ]; then
  echo "== per-device mosquitto (defaults) bridged to the cluster"
  run_arrangement mosquitto-defaults "$ROOT/bench/fleet/arr_mosquitto_cluster.sh" 1
fi
if [ -z "$only" ] || [ "$only" = tuned ]; then
  echo "== per-device mosquitto (tuned) bridged to the cluster"
  run_arrangement mosquitto-tuned "$ROOT/bench/fleet/arr_mosquitto_cluster.sh" 0
fi
if [ -z "$only" ] || [ "$only" = coopkit ]; then
  echo "== coopkit bridge"
  run_arrangement coopkit-bridge "$ROOT/bridge/cluster/arr_cluster.sh"
fi

tables=()
for name in mosquitto-defaults mosquitto-tuned coopkit-bridge; do
  [ -s "$OUT/$name.table" ] && tables+=("$OUT/$name.table")
done
if [ "${#tables[@]}" -gt 1 ]; then
  echo
  echo "== side by side on the cluster: lost / duplicated / reordered (drain ms, move ms)"
  awk '
    FNR == 1 { titles[++files] = $1; next }
    { if (files == 1) names[FNR] = $1; cell[files, FNR] = $4 " / " $5 " / " $6 " (" $7 ", " $8 ")"; rows = FNR }
    END {
      printf "%-26s", "fault"; for (f = 1; f <= files; f++) printf " %-30s", titles[f]; printf "\n"
      for (r = 2; r <= rows; r++) {
        printf "%-26s", names[r]; for (f = 1; f <= files; f++) printf " %-30s", cell[f, r]; printf "\n"
      }
    }' "${tables[@]}"
fi
