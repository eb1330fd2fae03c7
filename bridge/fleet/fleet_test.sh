#!/usr/bin/env bash
# The fleet test: three devices and a broker in network namespaces of their own, each
# device running `coopkit bridge` (its hub) with a sender and a checker, under a link
# down for 30 s, a broker SIGKILL, a bridge SIGKILL with a backlog, packet loss and
# delay on a broker tuned to keep what it has; then on mosquitto's stock settings
# (persistence off, then on with its 30-minute autosave and 1,000-message queue bound),
# the broker restarted and killed while a device is away and more than 1,500 messages
# are sent to it; a device's store put back to an older copy, and a sender restarted 20
# times while its receiver is away. Passes when every message sent arrived exactly once
# and in order per sender and destination, every away fault had its backlog, and each
# backlog owed to a device or broker that came back arrived within 15 s (plus its
# hub's pace for what it was owed).
#
#   fleet_test.sh COOPKIT_TOOL FLEET_TRAFFIC
#
# Needs root (network namespaces) and COOPKIT_FLEET=1 (it takes about six minutes);
# exits 77 (skipped) otherwise. FLEET_KEEP=1 keeps the work directory for a look;
# FLEET_STOCK=0 leaves the stock brokers out.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "fleet: skipped: network namespaces need root (.ci/run runs this test as root)"
  exit 77
fi
if [ "${COOPKIT_FLEET:-0}" != 1 ]; then
  echo "fleet: skipped: set COOPKIT_FLEET=1 to run it (about six minutes, as root)"
  exit 77
fi
TOOL=$(realpath "$1")
FLEET_TRAFFIC=$(realpath "$2")
for cmd in ip nft mosquitto; do
  command -v "$cmd" >/dev/null || { echo "fleet: $cmd is missing (iproute2, nftables, mosquitto)"; exit 1; }
done

HERE=$(cd "$(dirname "$0")" && pwd)
FLEET_WORK=$(mktemp -d "${TMPDIR:-/tmp}/coopkit-fleet.XXXXXX")
# Namespace names begin with the run's tag, so that runs side by side on one machine
# (and their clean-ups) never meet; a run of its own gets a random one.
FLEET_PREFIX=${FLEET_PREFIX:-${COOPKIT_RUN_TAG:-ck$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')}f-}
FLEET_DEVICES=3
# A backlog that has not arrived 90 s after its fault healed has failed: what a stock
# broker dropped comes back only with its sender's resend, at most 60 s apart per frame
# (one such drain took 57 s). The bound keeps the whole run inside CTest's time-out even
# when every phase fails.
FLEET_DRAIN_LIMIT_S=${FLEET_DRAIN_LIMIT_S:-90}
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
# An away fault passes the stock broker's queue bound (1,000) only if enough were sent.
if [ -n "$FLEET_AWAY_FILE" ]; then
  while read -r phase sent notices; do
    echo "$phase: $sent messages sent to the away device, $notices broker notices of dropped messages"
    if [ "$sent" -le "$FLEET_AWAY_QUEUE" ]; then
      echo "fleet: $phase: only $sent messages were sent to the away device (more than $FLEET_AWAY_QUEUE needed)"
      rc=1
    fi
  done <"$FLEET_AWAY_FILE"
fi
# A backlog owed to a device that comes back, to a broker that lost its queues or to a
# store that came back older flows at once: within 15 s of the return, plus the time the
# device's hub takes to hand it over at its pace (one frame per 20 ms to a client, as
# the local wire needs to keep frames apart).
while read -r phase owed; do
  drain=$(awk -v p="$phase" '$1 == p { print $3 }' "$FLEET_WORK/phases")
  bound=$((15000 + 20 * owed))
  if ! [[ "$drain" =~ ^[0-9]+$ ]] || [ "$drain" -gt "$bound" ]; then
    echo "fleet: $phase: backlog of $owed not delivered within $bound ms of the return (drain: $drain ms)"
    rc=1
  fi
done <"$FLEET_OWED_FILE"
if [ "$rc" -ne 0 ]; then
  echo "fleet: FAILED: messages were lost, duplicated, reordered or unexpected, an away fault had too small a backlog, or a backlog came late"
  for ((i = 0; i < FLEET_DEVICES; i++)); do tail -5 "$FLEET_WORK/d$i/bridge.out.err" | sed "s/^/d$i: /"; done
  exit 1
fi
echo "fleet: passed: nothing lost, nothing twice, nothing out of order"
