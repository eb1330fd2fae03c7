#!/usr/bin/env bash
# The fleet test: three devices and a broker in network namespaces of their own, each
# device running `coopkit bridge` (its hub) with a sender and a checker, under a link
# down for 30 s, a broker SIGKILL, a bridge SIGKILL with a backlog, packet loss and
# delay. Passes when every message sent arrived exactly once and in order per sender and
# destination.
#
#   fleet_test.sh COOPKIT_TOOL FLEET_TRAFFIC
#
# Needs root (network namespaces) and COOPKIT_FLEET=1 (it takes about three minutes);
# exits 77 (skipped) otherwise. FLEET_KEEP=1 keeps the work directory for a look.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "fleet: skipped: network namespaces need root (.ci/run runs this test as root)"
  exit 77
fi
if [ "${COOPKIT_FLEET:-0}" != 1 ]; then
  echo "fleet: skipped: set COOPKIT_FLEET=1 to run it (about three minutes, as root)"
  exit 77
fi
TOOL=$(realpath "$1")
FLEET_TRAFFIC=$(realpath "$2")
for cmd in ip nft mosquitto; do
  command -v "$cmd" >/dev/null || { echo "fleet: $cmd is missing (iproute2, nftables, mosquitto)"; exit 1; }
done

HERE=$(cd "$(dirname "$0")" && pwd)
FLEET_WORK=$(mktemp -d /tmp/coopkit-fleet.XXXXXX)
FLEET_PREFIX=ckf-
FLEET_DEVICES=3
# A backlog that has not arrived a minute after its fault healed has failed; the bound
# keeps the whole run well inside CTest's time-out even when every phase fails.
FLEET_DRAIN_LIMIT_S=${FLEET_DRAIN_LIMIT_S:-60}
# shellcheck source=netns.sh
source "$HERE/netns.sh"
# shellcheck source=fleet_run.sh
source "$HERE/fleet_run.sh"
# shellcheck source=arr_coopkit.sh
source "$HERE/arr_coopkit.sh"

cleanup() {
  fleet_teardown
  if [ "${FLEET_KEEP:-0}" = 1 ]; then echo "fleet: work directory kept: $FLEET_WORK"; else rm -rf "$FLEET_WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The tool must have the bridge command.
mkdir -p "$FLEET_WORK/d0"
bridge_config 0 >"$FLEET_WORK/d0/bridge.xml"
if ! "$TOOL" bridge --check "$FLEET_WORK/d0/bridge.xml" >"$FLEET_WORK/check.out" 2>&1; then
  echo "fleet: coopkit bridge --check refused the configuration: $(head -2 "$FLEET_WORK/check.out")"
  exit 1
fi

fleet_main

echo
echo "fleet: coopkit bridge, $FLEET_DEVICES devices"
rc=0
fleet_report --title "coopkit-bridge" --require-exact || rc=$?
for ((i = 0; i < FLEET_DEVICES; i++)); do
  kill -USR1 "${BRIDGE_PIDS[$i]}" 2>/dev/null || true
done
sleep 0.3
for ((i = 0; i < FLEET_DEVICES; i++)); do
  echo "d$i: $(grep '^stats' "$FLEET_WORK/d$i/bridge.out" | tail -1)"
done
if [ "$rc" -ne 0 ]; then
  echo "fleet: FAILED: messages were lost, duplicated, reordered or unexpected"
  for ((i = 0; i < FLEET_DEVICES; i++)); do tail -5 "$FLEET_WORK/d$i/bridge.out.err" | sed "s/^/d$i: /"; done
  exit 1
fi
echo "fleet: passed: nothing lost, nothing twice, nothing out of order"
