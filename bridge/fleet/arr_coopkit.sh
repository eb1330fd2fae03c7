# The fleet arrangement under test: each device runs `coopkit bridge` (its hub) with a
# sender (IPC id 10) and a checker (IPC id 20); route 500+J stands for the checker of
# device J. Sourced after netns.sh and fleet_run.sh; needs TOOL (the coopkit program).

HUB_PORT=6000
declare -a BRIDGE_PIDS

bridge_config() {
  local i=$1 j
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<Bridge device=\"d$i\" prefix=\"coopkit\">"
  echo "  <Hub address=\"127.0.0.1\" port=\"$HUB_PORT\" id=\"1\"/>"
  echo "  <Broker host=\"$FLEET_BROKER_ADDR\" port=\"$FLEET_BROKER_PORT\" keepalive=\"5\"/>"
  echo "  <Store path=\"$FLEET_WORK/d$i/store.db\"/>"
  for ((j = 0; j < FLEET_DEVICES; j++)); do
    [ "$j" -ne "$i" ] && echo "  <Route id=\"$((500 + j))\" device=\"d$j\" target=\"20\"/>"
  done
  echo '  <Open id="20"/>'
  echo '</Bridge>'
}

arr_setup_device() {
  mkdir -p "$FLEET_WORK/d$1"
  bridge_config "$1" >"$FLEET_WORK/d$1/bridge.xml"
  arr_start_device "$1"
}

arr_start_device() {
  local i=$1 out="$FLEET_WORK/d$1/bridge.out"
  # Each start appends its lines, so the wait looks for this start's count of lines.
  local before
  before=$(grep -c "broker connected" "$out" 2>/dev/null || true)
  BRIDGE_PIDS[$i]=$(ip netns exec "$(fleet_dev_ns "$i")" "$TOOL" bridge --config "$FLEET_WORK/d$i/bridge.xml" \
    </dev/null >>"$out" 2>>"$out.err" & echo $!)
  local k
  for ((k = 0; k < 150; k++)); do
    [ "$(grep -c "broker connected" "$out" 2>/dev/null || true)" -gt "${before:-0}" ] && return 0
    kill -0 "${BRIDGE_PIDS[$i]}" 2>/dev/null || { fleet_log "bridge d$i exited: $(tail -2 "$out.err")"; return 1; }
    sleep 0.1
  done
  fleet_log "bridge d$i: no broker connection within 15 s"
  return 1
}
# A clean stop (SIGTERM), waited for (bounded: SIGKILL after 10 s).
arr_stop_device() {
  local k
  kill -TERM "${BRIDGE_PIDS[$1]}" 2>/dev/null || true
  for ((k = 0; k < 100; k++)); do kill -0 "${BRIDGE_PIDS[$1]}" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "${BRIDGE_PIDS[$1]}" 2>/dev/null || true
  wait "${BRIDGE_PIDS[$1]}" 2>/dev/null || true
}
# Device I's store, stopped: copied aside with its journal, and put back in its place.
arr_store_save() {
  local d="$FLEET_WORK/d$1" f
  rm -rf "$d/store-copy"
  mkdir -p "$d/store-copy"
  for f in "$d"/store.db*; do cp -p "$f" "$d/store-copy/"; done
}
arr_store_restore() {
  local d="$FLEET_WORK/d$1"
  rm -f "$d"/store.db*
  cp -p "$d"/store-copy/store.db* "$d/"
}
# Device I's uplink holds no frame awaiting a receipt (its counts line, asked for now).
arr_outbox_empty() {
  local out="$FLEET_WORK/d$1/bridge.out" before k
  before=$(grep -c '^stats' "$out" 2>/dev/null || true)
  kill -USR1 "${BRIDGE_PIDS[$1]}" 2>/dev/null || return 1
  for ((k = 0; k < 50; k++)); do
    [ "$(grep -c '^stats' "$out" 2>/dev/null || true)" -gt "${before:-0}" ] && break
    sleep 0.02
  done
  grep '^stats' "$out" | tail -1 | grep -q ' outbox=0 .* awaiting=0 '
}
arr_kill_device() {
  kill -KILL "${BRIDGE_PIDS[$1]}" 2>/dev/null || true
  wait "${BRIDGE_PIDS[$1]}" 2>/dev/null || true
}
arr_sender() {
  local i=$1 j to=""
  for ((j = 0; j < FLEET_DEVICES; j++)); do
    if [ "$j" -eq "$i" ]; then to+="${to:+,}20=d$j"; else to+="${to:+,}$((500 + j))=d$j"; fi
  done
  echo "$FLEET_TRAFFIC send --hub 127.0.0.1:$HUB_PORT --id 10 --device d$i --to $to --gap-ms 20" \
    "--status $FLEET_WORK/d$i/sent --pause-file $FLEET_WORK/d$i/pause"
}
arr_burst_sender() {
  local i=$1 j=$2
  echo "$FLEET_TRAFFIC send --hub 127.0.0.1:$HUB_PORT --id 11 --device d${i}b --to $((500 + j))=d$j" \
    "--gap-ms 20 --status $FLEET_WORK/d$i/burst-sent --pause-file $FLEET_WORK/d$i/burst-pause"
}
arr_connections() {
  grep -c "broker connected" "$FLEET_WORK/d$1/bridge.out" 2>/dev/null || true
}
arr_checker() {
  echo "$FLEET_TRAFFIC check --hub 127.0.0.1:$HUB_PORT --id 20 --device d$1" \
    "--log $FLEET_WORK/d$1/arrivals --status $FLEET_WORK/d$1/recv"
}

