# The fleet's traffic on a broker cluster under node faults, shared by the cluster test
# (coopkit bridge) and the cluster side-by-side benchmark (a mosquitto per device), sourced
# after bridge/fleet/netns.sh, bridge/fleet/fleet_run.sh (traffic, phases, drain, report)
# and cluster_nodes.sh, then the arrangement (arr_setup_device and the rest, as for
# fleet_run.sh; arr_setup_device may use arr_node_order I, the nodes device I names, in
# order of preference).
#
# Device I prefers node I mod CLUSTER_NODES, so each node holds a device's session. The
# faults, each while traffic flows:
#   node0-kill9     node 0 (holding d0) dies by SIGKILL and is restarted 10 s later
#   node1-restart   node 1 (holding d1) is stopped cleanly and started again
#   node2-cut-20s   node 2 is cut from the other nodes for 20 s (its devices still reach it)
# and for the first two the time until the device held by the node has a connection to
# another node ("move", from the device's own sockets, so it is measured the same way for
# every arrangement). CLUSTER_KILL_AT and CLUSTER_KILL_HEALED_AT hold when node 0 was
# killed and when the cluster had it back (seconds since the epoch). An arrangement may
# define arr_observe_start, run once before the traffic starts.

CLUSTER_DOWN_S=${CLUSTER_DOWN_S:-10}
CLUSTER_CUT_S=${CLUSTER_CUT_S:-20}
CLUSTER_MOVE_LIMIT_S=${CLUSTER_MOVE_LIMIT_S:-60}
declare -a CLUSTER_MOVE_PIDS

# Node addresses (host:port) of device $1, preferred first.
arr_node_order() {
  local i=$1 k
  for ((k = 0; k < CLUSTER_NODES; k++)); do
    echo "$(cluster_node_addr $(((i + k) % CLUSTER_NODES))):$CLUSTER_MQTT_PORT"
  done
}

# The node address device $1 has an established MQTT connection to (empty if none).
cluster_device_node() {
  ip netns exec "$(fleet_dev_ns "$1")" ss -tnH state established "( dport = :$CLUSTER_MQTT_PORT )" 2>/dev/null |
    awk '{ split($4, a, ":"); if (a[1] != "127.0.0.1") { print a[1]; exit } }'
}

# In the background: polls (every 50 ms, at most CLUSTER_MOVE_LIMIT_S) until device $1 is
# connected to a node other than $2 and writes the milliseconds since now, or "none", to
# file $3.
cluster_watch_move() {
  local dev=$1 from=$2 out=$3
  (
    local start now node
    start=$(date +%s%N)
    while :; do
      node=$(cluster_device_node "$dev")
      now=$(date +%s%N)
      if [ -n "$node" ] && [ "$node" != "$from" ]; then
        echo "$(((now - start) / 1000000)) $node" >"$out"
        exit 0
      fi
      if [ $((now - start)) -ge $((CLUSTER_MOVE_LIMIT_S * 1000000000)) ]; then
        echo "none -" >"$out"
        exit 0
      fi
      sleep 0.05
    done
  ) &
  CLUSTER_MOVE_PIDS+=($!)
}

# Restarts node $1 and waits until the cluster has every node again (bounded).
cluster_node_back() {
  local k=$1
  cluster_node_start "$k" || { fleet_log "node $k did not come back"; return 1; }
  CLUSTER_RUN_PIDS[$k]=$(cluster_beam_pid "$k")
  cluster_wait_joined 30 || fleet_log "node $k: cluster not whole 30 s after its start"
}

cluster_run_faults() {
  local n0 n1 d1=$((1 % FLEET_DEVICES)) d2=$((2 % FLEET_DEVICES))
  fleet_phase_begin "steady"
  sleep 5
  fleet_phase_healed

  n0=$(cluster_node_addr 0)
  fleet_phase_begin "node0-kill9+restart(d0)"
  CLUSTER_KILL_AT=$(date +%s.%N)
  echo "${FLEET_PHASE_NAMES[$FLEET_PHASE]} $FLEET_WORK/move-$FLEET_PHASE" >>"$FLEET_WORK/moves"
  cluster_watch_move 0 "$n0" "$FLEET_WORK/move-$FLEET_PHASE"
  cluster_node_kill 0
  sleep "$CLUSTER_DOWN_S"
  cluster_node_back 0
  CLUSTER_KILL_HEALED_AT=$(date +%s.%N)
  fleet_phase_healed

  n1=$(cluster_node_addr $((1 % CLUSTER_NODES)))
  fleet_phase_begin "node1-restart(d$d1)"
  echo "${FLEET_PHASE_NAMES[$FLEET_PHASE]} $FLEET_WORK/move-$FLEET_PHASE" >>"$FLEET_WORK/moves"
  cluster_watch_move "$d1" "$n1" "$FLEET_WORK/move-$FLEET_PHASE"
  cluster_node_stop $((1 % CLUSTER_NODES))
  sleep 2
  cluster_node_back $((1 % CLUSTER_NODES))
  fleet_phase_healed

  fleet_phase_begin "node2-cut-${CLUSTER_CUT_S}s(d$d2)"
  cluster_cut $((2 % CLUSTER_NODES))
  sleep "$CLUSTER_CUT_S"
  cluster_heal $((2 % CLUSTER_NODES))
  cluster_wait_joined 30 || fleet_log "cluster not whole 30 s after the cut healed"
  fleet_phase_healed
}

# The whole run for the arrangement sourced; fleet_report / cluster_report print the table.
cluster_main() {
  local i
  fleet_teardown
  : >"$FLEET_WORK/moves"
  cluster_net_up "$FLEET_DEVICES"
  cluster_up || return 1
  CLUSTER_USERS="backend"
  for ((i = 0; i < FLEET_DEVICES; i++)); do CLUSTER_USERS+=" d$i"; done
  cluster_register_users || return 1
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    arr_setup_device "$i" || { fleet_log "device d$i did not start"; return 1; }
  done
  sleep 2
  if declare -F arr_observe_start >/dev/null; then arr_observe_start; fi
  fleet_start_traffic
  sleep 1
  cluster_run_faults
  fleet_finish
  local pid
  for pid in "${CLUSTER_MOVE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# fleet_report's table with a column "move_ms": how long the device held by the faulty
# node took to be connected to another node ("none": it was not within the bound).
cluster_report() {
  local rc=0
  fleet_report "$@" >"$FLEET_WORK/table" || rc=$?
  awk -v moves="$FLEET_WORK/moves" '
    BEGIN { while ((getline line < moves) > 0) { split(line, f, " "); file[f[1]] = f[2] } }
    NR == 1 { printf "%s %8s\n", $0, "move_ms"; next }
    ($1 in file) { v = "none"; if ((getline m < file[$1]) > 0) { split(m, g, " "); v = g[1] } printf "%s %8s\n", $0, v; next }
    /^[a-z]/ && NF == 7 { printf "%s %8s\n", $0, "-"; next }
    { print }' "$FLEET_WORK/table"
  return "$rc"
}
