#!/usr/bin/env bash
# Scale of the fleet on one machine: N devices (each `coopkit bridge` with its hub on a
# loopback port) and one mosquitto broker, every device sending to the next one at the
# hub's pacing. Prints, per N: delivered messages per second through the broker, one-way
# latency device to device (p50, p99), broker and bridge CPU and memory per device, and
# how many receipt messages the bridges sent over the window (a mosquitto_sub on the
# broker counts the "$receipt" topics), set against the data messages delivered.
#
#   bench/fleet/scale.sh [BUILD_DIR] [N...]      (default build/bench, N = 10 50 200)
#
# FLEET_SCALE_SECONDS (default 20) is the measured window, after 5 s of warm-up.
# FLEET_SCALE_DIR (default /tmp) holds the run's folder, the devices' stores with it
# (/dev/shm: stores in memory, as if each device had a disk of its own).
# FLEET_SCALE_TRACE=1 has every bridge and the traffic program write stage timestamps
# (COOPKIT_BRIDGE_TRACE) and prints, per N, where the latency lies stage by stage
# (bench/fleet/stages.py); the trace costs some CPU, so compare figures of traced runs
# with traced runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/bench}")
shift || true
SIZES=("$@")
[ "${#SIZES[@]}" -gt 0 ] || SIZES=(10 50 200)
TOOL="$BUILD/bin/coopkit"
TRAFFIC="$BUILD/bin/fleet_traffic"
SECONDS_MEASURED=${FLEET_SCALE_SECONDS:-20}
TRACE=${FLEET_SCALE_TRACE:-0}
TICKS=$(getconf CLK_TCK)
# fleet_wait_line and the other helpers; sourcing it only defines them (no namespace is
# made here).
source "$ROOT/bridge/fleet/netns.sh"

WORK=$(mktemp -d "${FLEET_SCALE_DIR:-/tmp}/coopkit-fleet-scale.XXXXXX")
declare -a PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A run of N+1 consecutive loopback ports that nothing listens on, below the range the
# system hands out for outgoing connections.
free_ports() {
  local count=$1 base tries
  for tries in $(seq 1 50); do
    base=$((10000 + RANDOM % 20000))
    if ! ss -ltnH | awk '{ print $4 }' | sed 's/.*://' |
      awk -v lo="$base" -v hi="$((base + count))" '$1 >= lo && $1 <= hi { found = 1 } END { exit !found }'; then
      echo "$base"
      return 0
    fi
  done
  return 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Nanoseconds the process's threads spent waiting on a run queue (runnable, no CPU).
runq_wait_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $2 } END { printf "%.0f\n", s }'; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

run_size() {
  local n=$1 base broker_port dir i
  dir="$WORK/n$n"
  mkdir -p "$dir"
  base=$(free_ports "$n") || { echo "no free ports"; return 1; }
  broker_port=$((base + n))
  cat >"$dir/broker.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $dir/broker-store/
max_queued_messages 1000000
max_queued_bytes 0
log_dest stderr
log_type error
log_type warning
EOF
  # Started as root, mosquitto drops to its own user before it opens the store.
  mkdir -p "$dir/broker-store"
  if id -u mosquitto >/dev/null 2>&1; then
    chmod 755 "$WORK" "$dir"
    chown mosquitto "$dir/broker-store"
  fi
  mosquitto -c "$dir/broker.conf" </dev/null >"$dir/broker.log" 2>&1 &
  local broker=$!
  PIDS+=("$broker")
  [ -z "${FLEET_SCALE_BROKER_NICE:-}" ] || renice -n "$FLEET_SCALE_BROKER_NICE" -p "$broker" >/dev/null
  for ((i = 0; i < 50; i++)); do
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$broker_port" 2>/dev/null && break
    sleep 0.1
  done
  local broker_rss_idle
  broker_rss_idle=$(rss_kb "$broker")

  local -a bridges=() trace_env=() trace_arg=()
  if [ "$TRACE" = 1 ]; then
    mkdir -p "$dir/trace"
    trace_env=("COOPKIT_BRIDGE_TRACE=$dir/trace")
    trace_arg=(--trace "$dir/trace/client.trace")
  fi
  for ((i = 0; i < n; i++)); do
    cat >"$dir/s$i.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Bridge device="s$i" prefix="coopkit">
  <Hub address="127.0.0.1" port="$((base + i))" id="1"/>
  <Broker host="127.0.0.1" port="$broker_port" keepalive="30"/>
  <Store path="$dir/s$i.db"/>
  <Route id="500" device="s$(((i + 1) % n))" target="20"/>
  <Open id="20"/>
</Bridge>
EOF
    env "${trace_env[@]}" "$TOOL" bridge --config "$dir/s$i.xml" </dev/null >"$dir/s$i.out" 2>"$dir/s$i.err" &
    bridges+=($!)
    PIDS+=($!)
  done
  for ((i = 0; i < n; i++)); do
    fleet_wait_line "$dir/s$i.out" "broker connected" 30 ||
      { echo "bridge s$i did not connect: $(tail -2 "$dir/s$i.err" | tr '\n' ' ')"; return 1; }
  done
  # Sessions and retained states are in place: the broker's memory per device.
  sleep 1
  local broker_rss_sessions
  broker_rss_sessions=$(rss_kb "$broker")

  "$TRAFFIC" scale --base-port "$base" --devices "$n" --seconds "$SECONDS_MEASURED" --warmup 5 \
    "${trace_arg[@]}" \
    >"$dir/scale.out" 2>"$dir/scale.err" &
  local traffic=$!
  PIDS+=("$traffic")
  fleet_wait_line "$dir/scale.out" "window begins" 120 || { echo "traffic did not start"; return 1; }
  # Receipts travel on <prefix>/<receiver>/<sender>/$receipt; a QoS 0 subscriber that
  # prints only the topic counts them without holding anything up.
  mosquitto_sub -h 127.0.0.1 -p "$broker_port" -V mqttv5 -q 0 -t 'coopkit/+/+/$receipt' -F '%t' \
    </dev/null >"$dir/receipts" 2>"$dir/receipts.err" &
  local receipts_sub=$!
  PIDS+=("$receipts_sub")
  local t0 b0 s0=0 pid
  t0=$(date +%s%N)
  b0=$(cpu_ticks "$broker")
  local w0 w1
  w0=$(runq_wait_ns "$broker")
  for pid in "${bridges[@]}"; do s0=$((s0 + $(cpu_ticks "$pid"))); done
  fleet_wait_line "$dir/scale.out" "window ends" $((SECONDS_MEASURED + 60)) || { echo "traffic stalled"; return 1; }
  local t1 b1 s1=0 bridge_rss=0
  t1=$(date +%s%N)
  b1=$(cpu_ticks "$broker")
  w1=$(runq_wait_ns "$broker")
  for pid in "${bridges[@]}"; do
    s1=$((s1 + $(cpu_ticks "$pid")))
    bridge_rss=$((bridge_rss + $(rss_kb "$pid")))
  done
  kill -TERM "$receipts_sub" 2>/dev/null || true
  wait "$receipts_sub" 2>/dev/null || true
  local receipts
  receipts=$(grep -c 'receipt$' "$dir/receipts" || true)
  local broker_rss_busy
  broker_rss_busy=$(rss_kb "$broker")
  wait "$traffic" || true
  local line
  line=$(grep '^devices=' "$dir/scale.out" || echo "devices=$n (no result: $(tail -1 "$dir/scale.err"))")
  local elapsed_ms=$(((t1 - t0) / 1000000))
  awk -v line="$line" -v n="$n" -v ms="$elapsed_ms" -v tk="$TICKS" -v b="$((b1 - b0))" -v s="$((s1 - s0))" \
    -v bidle="$broker_rss_idle" -v bsess="$broker_rss_sessions" -v bbusy="$broker_rss_busy" \
    -v brss="$bridge_rss" -v rc="${receipts:-0}" -v bw="$((w1 - w0))" 'BEGIN {
      secs = ms / 1000
      printf "%s broker_cpu_pct=%.1f bridge_cpu_pct_per_device=%.2f broker_rss_mb=%.1f", line,
             100 * b / tk / secs, 100 * s / tk / secs / n, bbusy / 1024
      printf " broker_kb_per_session=%.1f bridge_rss_mb_per_device=%.1f", (bsess - bidle) / n, brss / n / 1024
      match(line, /delivered_per_s=[0-9.]+/)
      data = substr(line, RSTART + 16, RLENGTH - 16) * secs
      printf " receipts=%d receipts_per_data=%.3f", rc, (data > 0 ? rc / data : 0)
      # Time the broker was runnable but had no CPU: above a few per cent, the
      # scheduler of the machine, not the work of the broker, sets the pace.
      printf " broker_runq_wait_pct=%.1f\n", 100 * bw / 1e9 / secs }'
  for ((i = 0; i < n; i++)); do kill -USR1 "${bridges[$i]}" 2>/dev/null || true; done
  sleep 0.5
  grep -h '^stats' "$dir"/s0.out | tail -1 | sed 's/^/  s0: /'
  for pid in "${bridges[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${bridges[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  kill -TERM "$broker" 2>/dev/null || true
  wait "$broker" 2>/dev/null || true
  # The bridges have closed their traces (they write them out as they stop).
  if [ "$TRACE" = 1 ]; then python3 "$ROOT/bench/fleet/stages.py" "$dir/trace" | sed 's/^/  /'; fi
  rm -rf "$dir"
}

echo "coopkit fleet scale: $(nproc) cores, measured window ${SECONDS_MEASURED} s"
for n in "${SIZES[@]}"; do run_size "$n"; done
