#!/usr/bin/env bash
# How large the bridge store's write-ahead log grows: two devices (`coopkit bridge` with
# their hubs on loopback ports) and one mosquitto broker; a client on device a sends
# frames of each size to a listener on device b as fast as the hub takes them (one every
# 20 ms), while the size of both stores' "-wal" files is sampled every 20 ms. Prints, per
# frame size, the peak of each.
#
#   bench/fleet/wal.sh [BUILD_DIR] [BYTES...]   (default build/bench; 1024 65536 1048576)
#
# FLEET_WAL_SECONDS (default 20) is how long each size is sent.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/bench}")
shift || true
SIZES=("$@")
[ "${#SIZES[@]}" -gt 0 ] || SIZES=(1024 65536 1048576)
TOOL="$BUILD/bin/coopkit"
SECONDS_SENT=${FLEET_WAL_SECONDS:-20}
source "$ROOT/bridge/fleet/netns.sh"  # fleet_wait_line

WORK=$(mktemp -d "${TMPDIR:-/tmp}/coopkit-fleet-wal.XXXXXX")
declare -a PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local port tries
  for tries in $(seq 1 50); do
    port=$((10000 + RANDOM % 20000))
    ss -ltnH | awk '{ print $4 }' | grep -q ":$port\$" || { echo "$port"; return 0; }
  done
  return 1
}
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

run_size() {
  local bytes=$1 broker_port hub_a hub_b
  local dir="$WORK/s$bytes"
  mkdir -p "$dir"
  broker_port=$(free_port)
  hub_a=$(free_port)
  hub_b=$(free_port)
  cat >"$dir/broker.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
max_queued_messages 100000
max_queued_bytes 0
log_dest stderr
log_type error
EOF
  mosquitto -c "$dir/broker.conf" </dev/null >"$dir/broker.log" 2>&1 &
  PIDS+=($!)
  local k
  for ((k = 0; k < 50; k++)); do
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$broker_port" 2>/dev/null && break
    sleep 0.1
  done
  local dev hub route
  for dev in a b; do
    if [ "$dev" = a ]; then hub=$hub_a; route='<Route id="500" device="b" target="20"/>'; else hub=$hub_b; route=""; fi
    cat >"$dir/$dev.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Bridge device="$dev" prefix="coopkit">
  <Hub address="127.0.0.1" port="$hub" id="1"/>
  <Broker host="127.0.0.1" port="$broker_port" keepalive="30"/>
  <Store path="$dir/$dev.db"/>
  $route
  <Open id="20"/>
</Bridge>
EOF
    "$TOOL" bridge --config "$dir/$dev.xml" </dev/null >"$dir/$dev.out" 2>"$dir/$dev.err" &
    PIDS+=($!)
  done
  fleet_wait_line "$dir/a.out" "broker connected" 30 || { echo "bridge a did not connect"; return 1; }
  fleet_wait_line "$dir/b.out" "broker connected" 30 || { echo "bridge b did not connect"; return 1; }
  "$TOOL" listen --id 20 --port "$hub_b" </dev/null >/dev/null 2>&1 &
  PIDS+=($!)
  head -c "$bytes" /dev/urandom >"$dir/payload"
  local count=$((SECONDS_SENT * 50))
  "$TOOL" send --id 10 --to 500 --msg 1 --port "$hub_a" --file "$dir/payload" --count "$count" \
    </dev/null >/dev/null 2>&1 &
  local sender=$!
  PIDS+=("$sender")
  local peak_a=0 peak_b=0 s
  # Sampled while the sender runs and for 10 s after, bounded.
  local limit=$(($(date +%s) + SECONDS_SENT * 3 + 10)) after=0
  while [ "$(date +%s)" -lt "$limit" ]; do
    s=$(size_of "$dir/a.db-wal"); [ "$s" -gt "$peak_a" ] && peak_a=$s
    s=$(size_of "$dir/b.db-wal"); [ "$s" -gt "$peak_b" ] && peak_b=$s
    if ! kill -0 "$sender" 2>/dev/null; then
      [ "$after" -eq 0 ] && after=$(($(date +%s) + 10))
      [ "$(date +%s)" -ge "$after" ] && break
    fi
    sleep 0.02
  done
  awk -v b="$bytes" -v pa="$peak_a" -v pb="$peak_b" 'BEGIN {
    printf "frame=%d bytes  sender wal peak=%.1f MB  receiver wal peak=%.1f MB\n", b, pa / 1e6, pb / 1e6 }'
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
  rm -rf "$dir"
}

echo "coopkit bridge store WAL: $(nproc) cores, ${SECONDS_SENT} s per size, one frame per 20 ms"
for b in "${SIZES[@]}"; do run_size "$b"; done
