# The fleet's traffic and fault schedule, shared by the fleet test (our bridge) and the
# side-by-side benchmark (a mosquitto broker per device), sourced after netns.sh.
#
# The caller defines the arrangement:
#   arr_setup_device I    write device I's configuration and start it (as below)
#   arr_start_device I    start device I's uplink (bridge or local broker); wait until up
#   arr_kill_device I     SIGKILL device I's uplink process
#   arr_sender I          print the command line of device I's sender
#   arr_checker I         print the command line of device I's checker
#   arr_settled NS        (optional) exit 0 when every uplink has confirmed, end to end,
#                         every frame it took before time NS (date +%s%N)
# and sets FLEET_DEVICES, FLEET_TRAFFIC (the fleet_traffic program), FLEET_WORK.
#
# Each device's sender sends numbered messages to the checker of every other device and
# to its own; the report counts, per fault, what was sent, received, lost, duplicated
# and reordered, and how long the backlog took to arrive after the fault healed.

FLEET_LINK_DOWN_S=${FLEET_LINK_DOWN_S:-30}
FLEET_FAULT_S=${FLEET_FAULT_S:-15}
FLEET_DRAIN_LIMIT_S=${FLEET_DRAIN_LIMIT_S:-120}
FLEET_BROKER_PORT=1883

FLEET_BROKER_PID=""
declare -a FLEET_SENDER_PIDS FLEET_CHECKER_PIDS FLEET_PHASE_NAMES FLEET_PHASE_DRAINS

fleet_start_broker() {
  FLEET_BROKER_PID=$(fleet_spawn "$FLEET_BROKER_NS" "$FLEET_WORK/broker.log" \
    mosquitto -c "$FLEET_WORK/broker.conf")
  fleet_wait_port "$FLEET_BROKER_NS" "$FLEET_BROKER_ADDR" "$FLEET_BROKER_PORT" 10
}

fleet_sender_files() {
  local i files=""
  for ((i = 0; i < FLEET_DEVICES; i++)); do files+="${files:+,}$FLEET_WORK/d$i/sent"; done
  echo "$files"
}
fleet_checker_files() {
  local i files=""
  for ((i = 0; i < FLEET_DEVICES; i++)); do files+="${files:+,}$FLEET_WORK/d$i/recv"; done
  echo "$files"
}

# Asks every sender for its counts at once and joins them into file $1.
fleet_snapshot() {
  local pid i
  for pid in "${FLEET_SENDER_PIDS[@]}"; do kill -USR1 "$pid" 2>/dev/null || true; done
  sleep 0.3
  : >"$1"
  for ((i = 0; i < FLEET_DEVICES; i++)); do cat "$FLEET_WORK/d$i/sent" >>"$1"; done
}

# Waits (bounded) until every message in the counts file $1 has arrived; prints the
# milliseconds it took, or "timeout".
fleet_wait_drained() {
  local start now limit
  start=$(date +%s%N)
  limit=$((start + FLEET_DRAIN_LIMIT_S * 1000000000))
  while :; do
    for pid in "${FLEET_CHECKER_PIDS[@]}"; do kill -USR1 "$pid" 2>/dev/null || true; done
    sleep 0.05
    # An arrangement whose uplinks confirm delivery end to end (arr_settled) is drained
    # only once they confirm every frame handed over before the wait began: a frame sent
    # again later fills a gap behind the highest number already seen.
    if "$FLEET_TRAFFIC" drained --sent "$1" --recv "$(fleet_checker_files)" >"$FLEET_WORK/lag" 2>&1 &&
      { ! declare -F arr_settled >/dev/null || arr_settled "$start"; }; then
      now=$(date +%s%N)
      echo $(((now - start) / 1000000))
      return 0
    fi
    now=$(date +%s%N)
    if [ "$now" -ge "$limit" ]; then
      fleet_log "not drained after ${FLEET_DRAIN_LIMIT_S} s: $(head -3 "$FLEET_WORK/lag" | tr '\n' ';')"
      echo timeout
      return 0
    fi
    sleep 0.15
  done
}

FLEET_PHASE=0
fleet_phase_begin() {
  FLEET_PHASE_NAMES[$FLEET_PHASE]=$1
  fleet_snapshot "$FLEET_WORK/phase-$FLEET_PHASE.start"
  fleet_log "phase $1"
}
# The fault has healed: the backlog sent so far must arrive.
fleet_phase_healed() {
  fleet_snapshot "$FLEET_WORK/phase-$FLEET_PHASE.heal"
  FLEET_PHASE_DRAINS[$FLEET_PHASE]=$(fleet_wait_drained "$FLEET_WORK/phase-$FLEET_PHASE.heal")
  fleet_log "  drained: ${FLEET_PHASE_DRAINS[$FLEET_PHASE]} ms"
  FLEET_PHASE=$((FLEET_PHASE + 1))
}

fleet_start_traffic() {
  local i
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    # shellcheck disable=SC2046
    FLEET_CHECKER_PIDS[$i]=$(fleet_spawn "$(fleet_dev_ns "$i")" "$FLEET_WORK/d$i/checker.out" $(arr_checker "$i"))
  done
  sleep 0.5
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    # shellcheck disable=SC2046
    FLEET_SENDER_PIDS[$i]=$(fleet_spawn "$(fleet_dev_ns "$i")" "$FLEET_WORK/d$i/sender.out" $(arr_sender "$i"))
  done
}

# The fault schedule, each fault while traffic flows.
fleet_run_faults() {
  local victim_link=$((1 % FLEET_DEVICES)) victim_bridge=$((2 % FLEET_DEVICES))

  fleet_phase_begin "steady"
  sleep 5
  fleet_phase_healed

  fleet_phase_begin "link-down-${FLEET_LINK_DOWN_S}s(d$victim_link)"
  fleet_link_down "$victim_link"
  sleep "$FLEET_LINK_DOWN_S"
  fleet_link_up "$victim_link"
  fleet_phase_healed

  fleet_phase_begin "broker-kill9+restart"
  kill -KILL "$FLEET_BROKER_PID"
  wait "$FLEET_BROKER_PID" 2>/dev/null || true
  sleep 3
  fleet_start_broker || fleet_log "broker did not come back"
  fleet_phase_healed

  # The uplink is cut first, so the killed process holds a backlog. The device's own
  # sender pauses across the kill: the local leg to a hub or broker that dies mid-frame
  # is not what is measured here.
  fleet_phase_begin "uplink-kill9+restart(d$victim_bridge)"
  fleet_partition "$victim_bridge"
  sleep 3
  touch "$FLEET_WORK/d$victim_bridge/pause"
  sleep 0.5
  arr_kill_device "$victim_bridge"
  fleet_heal_partition "$victim_bridge"
  sleep 1
  arr_start_device "$victim_bridge" || fleet_log "d$victim_bridge did not come back"
  rm -f "$FLEET_WORK/d$victim_bridge/pause"
  fleet_phase_healed

  fleet_phase_begin "loss-30%-${FLEET_FAULT_S}s(d0)"
  fleet_loss 0 30
  sleep "$FLEET_FAULT_S"
  fleet_heal_loss 0
  fleet_phase_healed

  if command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; then
    fleet_phase_begin "delay-150ms-${FLEET_FAULT_S}s(d$victim_link)"
    fleet_delay "$victim_link" 150 20
    sleep "$FLEET_FAULT_S"
    fleet_heal_delay "$victim_link"
    fleet_phase_healed
  else
    fleet_log "vde_switch/wirefilter missing: no delay fault"
  fi
}

# Stops the senders, waits for the rest to arrive, stops the checkers and writes the
# phases file; prints the final drain time.
fleet_finish() {
  local pid i
  for pid in "${FLEET_SENDER_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${FLEET_SENDER_PIDS[@]}"; do
    for ((i = 0; i < 400; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  : >"$FLEET_WORK/final.counts"
  for ((i = 0; i < FLEET_DEVICES; i++)); do cat "$FLEET_WORK/d$i/sent" >>"$FLEET_WORK/final.counts"; done
  local drain
  drain=$(fleet_wait_drained "$FLEET_WORK/final.counts")
  fleet_log "final drain: $drain ms"
  for pid in "${FLEET_CHECKER_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${FLEET_CHECKER_PIDS[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  : >"$FLEET_WORK/phases"
  for ((i = 0; i < FLEET_PHASE; i++)); do
    echo "${FLEET_PHASE_NAMES[$i]} $FLEET_WORK/phase-$i.start ${FLEET_PHASE_DRAINS[$i]}" >>"$FLEET_WORK/phases"
  done
  echo "end $FLEET_WORK/final.counts $drain" >>"$FLEET_WORK/phases"
}

# The table; extra arguments go to fleet_traffic report.
fleet_report() {
  "$FLEET_TRAFFIC" report --phases "$FLEET_WORK/phases" --logs "$(fleet_checker_files | sed "s#/recv#/arrivals#g")" "$@"
}

# The whole run for the arrangement sourced: the network, the broker, every device with
# its uplink, the traffic, the faults and the final drain (fleet_report prints the table).
fleet_main() {
  local i
  fleet_teardown
  fleet_net_up "$FLEET_DEVICES"
  fleet_mosquitto_conf "$FLEET_WORK/broker.conf" "$FLEET_BROKER_ADDR" "$FLEET_BROKER_PORT" \
    "$FLEET_WORK/broker-store"
  fleet_start_broker || { fleet_log "broker did not start: $(tail -3 "$FLEET_WORK/broker.log.err")"; return 1; }
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    arr_setup_device "$i" || { fleet_log "device d$i did not start"; return 1; }
  done
  # The broker's store holds every device's session before the first fault.
  sleep 2
  fleet_start_traffic
  sleep 1
  fleet_run_faults
  fleet_finish
}
