#!/usr/bin/env bash
# The cluster test: a 3-node ejabberd MQTT cluster, each node in a network namespace of
# its own on the fleet's switch, and three devices, each running `coopkit bridge` with
# every node as a broker (its preferred node first), a sender and a checker. While traffic
# flows both ways: the node holding d0 killed with SIGKILL and restarted, the node holding
# d1 stopped cleanly and restarted, the third node cut from the others for 20 s. Passes
# when every message sent arrived exactly once and in order per sender and destination.
#
#   cluster_test.sh COOPKIT_TOOL FLEET_TRAFFIC
#
# Needs root (network namespaces), ejabberd (its package's service is never started) and
# COOPKIT_CLUSTER=1 (it takes about two minutes); exits 77 (skipped) otherwise.
# CLUSTER_KEEP=1 keeps the work directory for a look.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "cluster: skipped: network namespaces need root (.ci/run runs this test as root)"
  exit 77
fi
if [ "${COOPKIT_CLUSTER:-0}" != 1 ]; then
  echo "cluster: skipped: set COOPKIT_CLUSTER=1 to run it (about two minutes, as root)"
  exit 77
fi
TOOL=$(realpath "$1")
FLEET_TRAFFIC=$(realpath "$2")
for cmd in ip nft ss ejabberdctl erl; do
  command -v "$cmd" >/dev/null || { echo "cluster: $cmd is missing (iproute2, nftables, ejabberd)"; exit 1; }
done
id -u ejabberd >/dev/null 2>&1 || { echo "cluster: the user ejabberd is missing (package ejabberd)"; exit 1; }

HERE=$(cd "$(dirname "$0")" && pwd)
FLEET_WORK=$(mktemp -d "${TMPDIR:-/tmp}/coopkit-cluster.XXXXXX")
# Namespace names begin with the run's tag, so that runs side by side on one machine
# (and their clean-ups) never meet; a run of its own gets a random one.
FLEET_PREFIX=${FLEET_PREFIX:-${COOPKIT_RUN_TAG:-ck$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')}x-}
FLEET_DEVICES=3
FLEET_DRAIN_LIMIT_S=${FLEET_DRAIN_LIMIT_S:-60}
# shellcheck source=../fleet/netns.sh
source "$HERE/../fleet/netns.sh"
# shellcheck source=../fleet/fleet_run.sh
source "$HERE/../fleet/fleet_run.sh"
# shellcheck source=cluster_nodes.sh
source "$HERE/cluster_nodes.sh"
# shellcheck source=cluster_run.sh
source "$HERE/cluster_run.sh"
# shellcheck source=arr_cluster.sh
source "$HERE/arr_cluster.sh"

cleanup() {
  local pid
  for pid in "${CLUSTER_MOVE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  fleet_teardown
  if [ "${CLUSTER_KEEP:-0}" = 1 ]; then echo "cluster: work directory kept: $FLEET_WORK"; else rm -rf "$FLEET_WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

arr_cluster_check

started=$(date +%s)
cluster_main

echo
echo "cluster: coopkit bridge, $FLEET_DEVICES devices on $CLUSTER_NODES ejabberd nodes" \
  "(start and join ${CLUSTER_START_MS} ms, run $(($(date +%s) - started)) s)"
rc=0
cluster_report --title "coopkit-bridge" --require-exact || rc=$?
for ((i = 0; i < FLEET_DEVICES; i++)); do
  kill -USR1 "${BRIDGE_PIDS[$i]}" 2>/dev/null || true
done
sleep 0.3
for ((i = 0; i < FLEET_DEVICES; i++)); do
  echo "d$i: $(grep '^stats' "$FLEET_WORK/d$i/bridge.out" | tail -1)"
done
# With several brokers, the device whose node died must have moved to another, and a
# backend on another node must have had its heartbeat all along: never three intervals
# without one (a reader would have marked the device stale).
if [ "${CLUSTER_ONE_BROKER:-0}" != 1 ]; then
  move=$(awk '{ print $1 }' "$FLEET_WORK/move-1" 2>/dev/null || echo none)
  gap=$(arr_heartbeat_gap 0 "$CLUSTER_KILL_AT" "$CLUSTER_KILL_HEALED_AT")
  echo "d0 across its node's death: moved after ${move} ms; longest time a backend on" \
    "node $((CLUSTER_NODES - 1)) went without its heartbeat: ${gap} s (interval ${CLUSTER_HEARTBEAT_S} s)"
  if [ "$move" = none ]; then
    echo "cluster: FAILED: d0 did not move to another node when its node died"
    rc=1
  fi
  if [ "$gap" = none ] || awk -v g="$gap" -v i="$CLUSTER_HEARTBEAT_S" 'BEGIN { exit !(g >= 3 * i) }'; then
    echo "cluster: FAILED: the backend went three heartbeat intervals without d0's heartbeat"
    rc=1
  fi
fi
if [ "$rc" -ne 0 ]; then
  echo "cluster: FAILED: messages were lost, duplicated, reordered or unexpected, or a device did not stay reachable"
  for ((i = 0; i < FLEET_DEVICES; i++)); do tail -5 "$FLEET_WORK/d$i/bridge.out.err" | sed "s/^/d$i: /"; done
  exit 1
fi
echo "cluster: passed: nothing lost, nothing twice, nothing out of order"
