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
#   arr_burst_sender I J  print the command line of a second sender on device I that
#                         sends only to device J's checker, as stream "dIb>dJ", and
#                         hands nothing over while the file $FLEET_WORK/dI/burst-pause
#                         exists (it raises the traffic towards a device that is away)
#   arr_connections I     (optional) print how many broker connections device I's
#                         uplink has made so far; without it a reconnection is waited
#                         for with a fixed pause
# and sets FLEET_DEVICES, FLEET_TRAFFIC (the fleet_traffic program), FLEET_WORK.
#
# Each device's sender sends numbered messages to the checker of every other device and
# to its own; the report counts, per fault, what was sent, received, lost, duplicated
# and reordered, and how long the backlog took to arrive after the fault healed.
#
# The faults run first on a broker tuned to keep what it has (fleet_mosquitto_conf), then
# on mosquitto's stock settings (FLEET_STOCK=0 leaves those out): `persistence false`,
# then `persistence true` with its store written every 1,800 s and at most 1,000 queued
# messages per client. Each stock broker is restarted cleanly, then killed with SIGKILL,
# both while a device is away long enough that more than FLEET_AWAY_QUEUE messages
# are sent to it.

FLEET_LINK_DOWN_S=${FLEET_LINK_DOWN_S:-30}
FLEET_FAULT_S=${FLEET_FAULT_S:-15}
FLEET_DRAIN_LIMIT_S=${FLEET_DRAIN_LIMIT_S:-120}
FLEET_BROKER_PORT=1883
FLEET_STOCK=${FLEET_STOCK:-1}
FLEET_AWAY_QUEUE=${FLEET_AWAY_QUEUE:-1500}
# The away device's link stays down until that many were sent to it, or this long.
FLEET_AWAY_LIMIT_S=${FLEET_AWAY_LIMIT_S:-60}

FLEET_BROKER_PID=""
declare -a FLEET_SENDER_PIDS FLEET_CHECKER_PIDS FLEET_PHASE_NAMES FLEET_PHASE_DRAINS
# One line per away fault: "PHASE SENT_TO_THE_AWAY_DEVICE BROKER_DROP_NOTICES".
FLEET_AWAY_FILE=""
# One line per fault after which a device is owed a backlog: "PHASE FRAMES_OWED".
FLEET_OWED_FILE=""

# Each start writes a fresh log; what earlier starts logged is kept in broker-earlier.log.
fleet_start_broker() {
  cat "$FLEET_WORK/broker.log.err" >>"$FLEET_WORK/broker-earlier.log" 2>/dev/null || true
  FLEET_BROKER_PID=$(fleet_spawn "$FLEET_BROKER_NS" "$FLEET_WORK/broker.log" \
    mosquitto -c "$FLEET_WORK/broker.conf")
  fleet_wait_port "$FLEET_BROKER_NS" "$FLEET_BROKER_ADDR" "$FLEET_BROKER_PORT" 10
}

# Every sender's counts file, one a line (the burst senders' exist once they started).
fleet_sender_files() {
  local i
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    echo "$FLEET_WORK/d$i/sent"
    [ -e "$FLEET_WORK/d$i/burst-sent" ] && echo "$FLEET_WORK/d$i/burst-sent"
  done
  return 0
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
  fleet_sender_files | xargs cat >"$1"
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
  # The burst senders wait, paused, for an away fault.
  if [ "$FLEET_STOCK" = 1 ] && [ "$FLEET_DEVICES" -gt 1 ]; then
    local away
    away=$(fleet_away_device)
    for ((i = 0; i < FLEET_DEVICES; i++)); do
      [ "$i" -eq "$away" ] && continue
      touch "$FLEET_WORK/d$i/burst-pause"
      # shellcheck disable=SC2046
      FLEET_SENDER_PIDS+=("$(fleet_spawn "$(fleet_dev_ns "$i")" "$FLEET_WORK/d$i/burst.out" $(arr_burst_sender "$i" "$away"))")
    done
  fi
}

# ---- faults on mosquitto's stock settings ------------------------------------------

fleet_away_device() { echo $((1 % FLEET_DEVICES)); }

# Writes the central broker's configuration with mosquitto's stock settings: $1 "false"
# or "true" (persistence, into a store of its own). Everything else is left at its
# default: autosave_interval 1800, max_queued_messages 1000, max_inflight_messages 20.
fleet_mosquitto_stock_conf() {
  local persist=$1 dir="$FLEET_WORK/broker-stock-store"
  {
    echo "listener $FLEET_BROKER_PORT $FLEET_BROKER_ADDR"
    echo "allow_anonymous true"
    echo "persistence $persist"
    if [ "$persist" = true ]; then
      fleet_store_dir "$dir"
      echo "persistence_location $dir/"
    fi
    echo "log_dest stderr"
    echo "log_type error"
    echo "log_type warning"
    echo "log_type notice"
  } >"$FLEET_WORK/broker.conf"
}

# Stops the central broker, cleanly ($1 = term: it writes its store if it keeps one) or
# with SIGKILL ($1 = kill), and starts it again from broker.conf; waits until every
# device's uplink has connected again (bounded).
fleet_restart_broker() {
  local how=$1 k
  if [ "$how" = kill ]; then kill -KILL "$FLEET_BROKER_PID" 2>/dev/null || true; else kill -TERM "$FLEET_BROKER_PID" 2>/dev/null || true; fi
  for ((k = 0; k < 100; k++)); do kill -0 "$FLEET_BROKER_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$FLEET_BROKER_PID" 2>/dev/null || true
  wait "$FLEET_BROKER_PID" 2>/dev/null || true
  fleet_start_broker || { fleet_log "broker did not come back: $(tail -2 "$FLEET_WORK/broker.log.err")"; return 1; }
}

# Waits (bounded) until device $1's uplink made more connections than $2.
fleet_wait_reconnected() {
  local i=$1 before=$2 k
  if ! declare -F arr_connections >/dev/null; then sleep 3; return 0; fi
  for ((k = 0; k < 200; k++)); do
    [ "$(arr_connections "$i")" -gt "$before" ] && return 0
    sleep 0.1
  done
  fleet_log "d$i: uplink not connected again within 20 s"
  return 1
}

# How often the central broker logged, since the run began, that it drops messages for a
# client (mosquitto logs it once each time a client's queue reaches its bound).
fleet_broker_drop_notices() {
  cat "$FLEET_WORK/broker-earlier.log" "$FLEET_WORK/broker.log.err" 2>/dev/null | grep -c "being dropped" || true
}

# Messages handed over for device $1 by the others, in counts file $2.
fleet_sent_to() {
  awk -v dst="d$1" '{ split($1, p, ">"); if (p[2] == dst && p[1] != dst && p[1] != dst "b") s += $2 } END { print s + 0 }' "$2"
}

# One away fault on the running broker: the away device's link goes down, the other
# devices send to it until more than FLEET_AWAY_QUEUE are under way, then the broker is
# restarted ($1 = term) or killed and restarted ($1 = kill) while the device is still
# away; the device comes back 2 s after the broker.
fleet_away_fault() {
  local how=$1 v i k sent=0 notices_before notices
  v=$(fleet_away_device)
  notices_before=$(fleet_broker_drop_notices)
  fleet_snapshot "$FLEET_WORK/away.start"
  fleet_link_down "$v"
  for ((i = 0; i < FLEET_DEVICES; i++)); do rm -f "$FLEET_WORK/d$i/burst-pause"; done
  for ((k = 0; k < FLEET_AWAY_LIMIT_S * 2; k++)); do
    sleep 0.5
    fleet_snapshot "$FLEET_WORK/away.now"
    sent=$(($(fleet_sent_to "$v" "$FLEET_WORK/away.now") - $(fleet_sent_to "$v" "$FLEET_WORK/away.start")))
    [ "$sent" -gt "$FLEET_AWAY_QUEUE" ] && break
  done
  for ((i = 0; i < FLEET_DEVICES; i++)); do touch "$FLEET_WORK/d$i/burst-pause"; done
  sleep 1
  local -a before=()
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    before[$i]=0
    declare -F arr_connections >/dev/null && before[$i]=$(arr_connections "$i")
  done
  fleet_restart_broker "$how" || true
  sleep 2
  fleet_link_up "$v"
  for ((i = 0; i < FLEET_DEVICES; i++)); do fleet_wait_reconnected "$i" "${before[$i]}" || true; done
  notices=$(($(fleet_broker_drop_notices) - notices_before))
  fleet_log "  sent to d$v while away: $sent; broker notices of dropped messages: $notices"
  echo "${FLEET_PHASE_NAMES[$FLEET_PHASE]} $sent $notices" >>"$FLEET_AWAY_FILE"
  echo "${FLEET_PHASE_NAMES[$FLEET_PHASE]} $sent" >>"$FLEET_OWED_FILE"
}

# The stock brokers' faults: each stock configuration replaces the running broker with a
# clean stop while every device is there (a phase of its own: the new broker starts
# without what the old one held), then is restarted and killed while a device is away.
fleet_run_stock_faults() {
  local persist i
  local -a before=()
  FLEET_AWAY_FILE="$FLEET_WORK/away"
  : >"$FLEET_AWAY_FILE"
  for persist in false true; do
    local tag=nopersist
    [ "$persist" = true ] && tag=persist
    for ((i = 0; i < FLEET_DEVICES; i++)); do
      before[$i]=0
      declare -F arr_connections >/dev/null && before[$i]=$(arr_connections "$i")
    done
    fleet_phase_begin "switch-to-stock-$tag"
    fleet_mosquitto_stock_conf "$persist"
    fleet_log "  central broker: mosquitto's stock settings, persistence $persist"
    fleet_restart_broker term || true
    for ((i = 0; i < FLEET_DEVICES; i++)); do fleet_wait_reconnected "$i" "${before[$i]}" || true; done
    fleet_phase_healed

    fleet_phase_begin "stock-$tag-restart"
    fleet_away_fault term
    fleet_phase_healed

    fleet_phase_begin "stock-$tag-kill9"
    fleet_away_fault kill
    fleet_phase_healed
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

# Waits (bounded) until device $1's sender, paused, has nothing left in its client's
# queue, and gives the hub a moment to read what is already in its socket: the local leg
# has no acknowledgement, so a frame still on it when the hub stops is lost.
fleet_wait_sender_idle() {
  local k
  for ((k = 0; k < 200; k++)); do
    [ -e "$FLEET_WORK/d$1/sent.idle" ] && break
    sleep 0.05
  done
  [ -e "$FLEET_WORK/d$1/sent.idle" ] || fleet_log "d$1: sender not idle within 10 s"
  sleep 0.5
}

# ---- faults of a device's own store and process (arrangements with a store) --------
#
# Needs arr_store_save I / arr_store_restore I (copy device I's stopped store aside, put
# the copy back) and arr_stop_device I (a clean stop, as a service manager does it).

# Stops device $1's uplink at a settled moment: every sender paused, everything handed
# over arrived and confirmed end to end (arr_outbox_empty), so that what a store copy
# holds differs from the running store only in what the protocol itself must mend.
fleet_settled_stop() {
  local i k
  for ((i = 0; i < FLEET_DEVICES; i++)); do touch "$FLEET_WORK/d$i/pause"; done
  sleep 0.5
  fleet_snapshot "$FLEET_WORK/settle.counts"
  [ "$(fleet_wait_drained "$FLEET_WORK/settle.counts")" != timeout ] || fleet_log "  not settled: not drained"
  for ((k = 0; k < 300; k++)); do
    local busy=0
    for ((i = 0; i < FLEET_DEVICES; i++)); do arr_outbox_empty "$i" || busy=1; done
    [ "$busy" -eq 0 ] && break
    sleep 0.1
  done
  [ "$busy" -eq 0 ] || fleet_log "  not settled: an outbox still holds frames"
  arr_kill_device "$1"
}
fleet_settled_start() {
  local i
  arr_start_device "$1" || fleet_log "d$1 did not come back"
  for ((i = 0; i < FLEET_DEVICES; i++)); do rm -f "$FLEET_WORK/d$i/pause"; done
}

# What was handed over for device $1 between two counts files, for the drain bound.
fleet_owed() {
  echo $(($(fleet_sent_to "$1" "$3") - $(fleet_sent_to "$1" "$2")))
}

fleet_run_store_faults() {
  local victim=$((1 % FLEET_DEVICES)) sender=$((2 % FLEET_DEVICES)) k

  # The receiver's store comes back older than what it confirmed (a restored copy, or
  # the commits a power loss rolls back): its marks lie below what the senders still
  # hold, and the next frames must flow at once, not after a gap time-out.
  fleet_phase_begin "store-restored-older(d$victim)"
  fleet_settled_stop "$victim"
  arr_store_save "$victim"
  fleet_settled_start "$victim"
  sleep 10
  fleet_settled_stop "$victim"
  arr_store_restore "$victim"
  fleet_settled_start "$victim"
  # Owed nothing but what follows, which must not wait behind the marks gone back.
  echo "${FLEET_PHASE_NAMES[$FLEET_PHASE]} 0" >>"$FLEET_OWED_FILE"
  fleet_phase_healed

  # A sender restarted many times while its receiver is away: each run is a new
  # incarnation with frames of its own waiting; all of them arrive once when the
  # receiver is back.
  fleet_phase_begin "sender-restarted-20x(d$sender;d$victim-away)"
  fleet_link_down "$victim"
  for ((k = 0; k < 20; k++)); do
    touch "$FLEET_WORK/d$sender/pause"
    fleet_wait_sender_idle "$sender"
    arr_stop_device "$sender"
    arr_start_device "$sender" || fleet_log "d$sender did not come back (restart $k)"
    rm -f "$FLEET_WORK/d$sender/pause"
    sleep 0.5
  done
  fleet_link_up "$victim"
  fleet_snapshot "$FLEET_WORK/away.now"
  echo "${FLEET_PHASE_NAMES[$FLEET_PHASE]} $(fleet_owed "$victim" "$FLEET_WORK/phase-$FLEET_PHASE.start" "$FLEET_WORK/away.now")" >>"$FLEET_OWED_FILE"
  fleet_phase_healed
}

# Stops the senders, waits for the rest to arrive, stops the checkers and writes the
# phases file; prints the final drain time.
fleet_finish() {
  local pid i
  for pid in "${FLEET_SENDER_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${FLEET_SENDER_PIDS[@]}"; do
    for ((i = 0; i < 400; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  fleet_sender_files | xargs cat >"$FLEET_WORK/final.counts"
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
  FLEET_OWED_FILE="$FLEET_WORK/owed"
  : >"$FLEET_OWED_FILE"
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
  if declare -F arr_store_save >/dev/null && [ "$FLEET_DEVICES" -gt 2 ]; then fleet_run_store_faults; fi
  if [ "$FLEET_STOCK" = 1 ] && [ "$FLEET_DEVICES" -gt 1 ]; then fleet_run_stock_faults; fi
  fleet_finish
}
