#!/usr/bin/env bash
# Scale of the fleet on a 3-node ejabberd cluster: N devices (each `coopkit bridge` with
# its hub on a loopback port, all in one device namespace) spread over the nodes (device i
# prefers node i mod 3, the others after it), every device sending to the next one at the
# hub's pacing, so two of every three messages cross from one node to another. Prints,
# per N: delivered messages per second, one-way latency device to device (p50, p99), and
# per node its CPU over the window (100 % = one core) and its resident memory before the
# bridges connected / with their sessions / at the window's end (rssIDLE/SESSIONS/BUSY);
# the bridges' CPU and memory per device.
#
#   bench/fleet/cluster_scale.sh [BUILD_DIR] [N...]      (default build/bench, N = 50 200)
#
# Needs root (network namespaces, prefix cky-) and ejabberd. FLEET_SCALE_SECONDS (default
# 20) is the measured window, after 5 s of warm-up. The nodes run as in the cluster test
# (session expiry 30 days, per-device users and ACLs; CLUSTER_ACL as there).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "cluster_scale: network namespaces need root"; exit 1; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/bench}")
shift || true
SIZES=("$@")
[ "${#SIZES[@]}" -gt 0 ] || SIZES=(50 200)
TOOL="$BUILD/bin/coopkit"
TRAFFIC="$BUILD/bin/fleet_traffic"
SECONDS_MEASURED=${FLEET_SCALE_SECONDS:-20}
TICKS=$(getconf CLK_TCK)
FLEET_PREFIX=cky-
FLEET_WORK=$(mktemp -d /tmp/coopkit-cluster-scale.XXXXXX)
source "$ROOT/bridge/fleet/netns.sh"
source "$ROOT/bridge/cluster/cluster_nodes.sh"
source "$ROOT/bridge/cluster/cluster_run.sh"
DEV_NS=$(fleet_dev_ns 0)

cleanup() {
  fleet_teardown
  rm -rf "$FLEET_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# Device s$1's configuration: every node, its preferred one first (or that one only, for a
# bridge that takes a single <Broker>).
scale_config() {
  local i=$1 first=1 addr
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<Bridge device=\"s$i\" prefix=\"coopkit\">"
  echo "  <Hub address=\"127.0.0.1\" port=\"$((10000 + i))\" id=\"1\"/>"
  for addr in $(arr_node_order "$i"); do
    if [ "$first" = 1 ]; then
      echo "  <Broker host=\"${addr%:*}\" port=\"${addr#*:}\" keepalive=\"30\"/>"
      first=0
      [ "${CLUSTER_ONE_BROKER:-0}" = 1 ] && break
    else
      echo "  <Broker host=\"${addr%:*}\" port=\"${addr#*:}\"/>"
    fi
  done
  echo "  <Auth user=\"s$i\" passwordFile=\"$FLEET_WORK/users/s$i.pw\"/>"
  echo "  <Store path=\"$2/s$i.db\"/>"
  echo "  <Route id=\"500\" device=\"s$(((i + 1) % $3))\" target=\"20\"/>"
  echo '  <Open id="20"/>'
  echo '</Bridge>'
}

# Registers users s0..s$(($1-1)) that are not yet registered, eight at a time.
scale_users() {
  local n=$1 i running=0
  mkdir -p "$FLEET_WORK/users"
  for ((i = 0; i < n; i++)); do
    [ -s "$FLEET_WORK/users/s$i.pw" ] && continue
    (
      pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
      cluster_ctl $((i % CLUSTER_NODES)) register "s$i" localhost "$pw" >/dev/null &&
        (umask 077 && echo "$pw" >"$FLEET_WORK/users/s$i.pw")
    ) &
    running=$((running + 1))
    if [ "$running" -ge 8 ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  for ((i = 0; i < n; i++)); do
    [ -s "$FLEET_WORK/users/s$i.pw" ] || { echo "could not register s$i"; return 1; }
  done
}

run_size() {
  local n=$1 dir i k
  dir="$FLEET_WORK/n$n"
  mkdir -p "$dir"
  scale_users "$n"
  local -a idle=() bridges=()
  for ((k = 0; k < CLUSTER_NODES; k++)); do idle[$k]=$(rss_kb "$(cluster_beam_pid "$k")"); done
  for ((i = 0; i < n; i++)); do
    scale_config "$i" "$dir" "$n" >"$dir/s$i.xml"
    bridges+=("$(fleet_spawn "$DEV_NS" "$dir/s$i.out" "$TOOL" bridge --config "$dir/s$i.xml")")
  done
  for ((i = 0; i < n; i++)); do
    fleet_wait_line "$dir/s$i.out" "broker connected" 60 ||
      { echo "bridge s$i did not connect: $(tail -2 "$dir/s$i.out.err" | tr '\n' ' ')"; return 1; }
  done
  sleep 1
  local -a sess=()
  for ((k = 0; k < CLUSTER_NODES; k++)); do sess[$k]=$(rss_kb "$(cluster_beam_pid "$k")"); done

  local traffic
  traffic=$(fleet_spawn "$DEV_NS" "$dir/scale.out" "$TRAFFIC" scale --base-port 10000 --devices "$n" \
    --seconds "$SECONDS_MEASURED" --warmup 5)
  fleet_wait_line "$dir/scale.out" "window begins" 120 || { echo "traffic did not start"; return 1; }
  local t0 s0=0 pid
  local -a c0=() c1=()
  t0=$(date +%s%N)
  for ((k = 0; k < CLUSTER_NODES; k++)); do c0[$k]=$(cpu_ticks "$(cluster_beam_pid "$k")"); done
  for pid in "${bridges[@]}"; do s0=$((s0 + $(cpu_ticks "$pid"))); done
  fleet_wait_line "$dir/scale.out" "window ends" $((SECONDS_MEASURED + 60)) || { echo "traffic stalled"; return 1; }
  local t1 s1=0 bridge_rss=0
  t1=$(date +%s%N)
  for ((k = 0; k < CLUSTER_NODES; k++)); do c1[$k]=$(cpu_ticks "$(cluster_beam_pid "$k")"); done
  for pid in "${bridges[@]}"; do
    s1=$((s1 + $(cpu_ticks "$pid")))
    bridge_rss=$((bridge_rss + $(rss_kb "$pid")))
  done
  local nodes="" busy
  for ((k = 0; k < CLUSTER_NODES; k++)); do
    busy=$(rss_kb "$(cluster_beam_pid "$k")")
    nodes+=" n$k=$(awk -v c="$((c1[k] - c0[k]))" -v tk="$TICKS" -v ms="$(((t1 - t0) / 1000000))" \
      -v busy="$busy" -v sess="${sess[$k]}" -v idle="${idle[$k]}" \
      'BEGIN { printf "cpu%.1f%%,rss%.0f/%.0f/%.0fMB", 100 * c / tk / (ms / 1000), idle / 1024, sess / 1024, busy / 1024 }')"
  done
  for ((i = 0; i < 600; i++)); do kill -0 "$traffic" 2>/dev/null || break; sleep 0.1; done
  local line
  line=$(grep '^devices=' "$dir/scale.out" || echo "devices=$n (no result: $(tail -1 "$dir/scale.out.err"))")
  awk -v line="$line" -v n="$n" -v ms="$(((t1 - t0) / 1000000))" -v tk="$TICKS" -v s="$((s1 - s0))" \
    -v brss="$bridge_rss" -v nodes="$nodes" 'BEGIN {
      printf "%s bridge_cpu_pct_per_device=%.2f bridge_rss_mb_per_device=%.1f%s\n", line,
             100 * s / tk / (ms / 1000) / n, brss / n / 1024, nodes }'
  echo "  connections per node: $(ip netns exec "$DEV_NS" ss -tnH state established "( dport = :$CLUSTER_MQTT_PORT )" |
    awk '{ split($4, a, ":"); c[a[1]]++ } END { for (k in c) printf "%s=%d ", k, c[k] }')"
  for pid in "${bridges[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${bridges[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

fleet_teardown
cluster_net_up 1
cluster_up
CLUSTER_USERS=backend
cluster_register_users
# Several <Broker> elements, or the preferred node only for a bridge that takes one.
mkdir -p "$FLEET_WORK/check" "$FLEET_WORK/users"
echo x >"$FLEET_WORK/users/s0.pw"
scale_config 0 "$FLEET_WORK/check" 2 >"$FLEET_WORK/check/s0.xml"
if ! "$TOOL" bridge --check "$FLEET_WORK/check/s0.xml" >/dev/null 2>&1; then
  CLUSTER_ONE_BROKER=1
  echo "this bridge takes one <Broker>: each device names its preferred node only"
fi
rm -f "$FLEET_WORK/users/s0.pw"
echo "coopkit fleet scale on $CLUSTER_NODES ejabberd nodes: $(nproc) cores, measured window ${SECONDS_MEASURED} s"
for n in "${SIZES[@]}"; do run_size "$n"; done
