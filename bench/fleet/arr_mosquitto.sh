# The usual arrangement, for the side-by-side benchmark: each device runs its own
# mosquitto broker with persistence, bridged to the central broker (cleansession false,
# QoS 1 both ways), and MQTT clients on the device publish and subscribe through it at
# QoS 1. Sourced after netns.sh and fleet_run.sh; needs FLEET_MQTT (the fleet_mqtt program).
#
# MOSQ_LOCAL_DEFAULTS=1 keeps mosquitto's defaults on the device brokers beside
# persistence (a store written every 1,800 s and on a clean stop, at most 1,000 queued
# messages per client); otherwise they get the central broker's settings (the store
# written after every change, queues without that bound).

declare -a LOCAL_BROKER_PIDS

# The bridge section of device $1's local broker, into the array MOSQ_BRIDGE_LINES (an
# arrangement on other brokers redefines it).
mosq_bridge_lines() {
  local i=$1 j
  MOSQ_BRIDGE_LINES=("connection central" "address $FLEET_BROKER_ADDR:$FLEET_BROKER_PORT"
    "clientid bridge-d$i" "cleansession false" "keepalive_interval 5" "restart_timeout 1 2"
    "bridge_protocol_version mqttv311" "try_private true")
  for ((j = 0; j < FLEET_DEVICES; j++)); do
    [ "$j" -ne "$i" ] && MOSQ_BRIDGE_LINES+=("topic fleet/d$j/# out 1")
  done
  MOSQ_BRIDGE_LINES+=("topic fleet/d$i/# in 1")
}

arr_setup_device() {
  local i=$1 lines=()
  mkdir -p "$FLEET_WORK/d$i"
  mosq_bridge_lines "$i"
  lines=("${MOSQ_BRIDGE_LINES[@]}")
  if [ "${MOSQ_LOCAL_DEFAULTS:-0}" = 1 ]; then
    fleet_store_dir "$FLEET_WORK/d$i/local-store"
    {
      echo "listener 1883 127.0.0.1"
      echo "allow_anonymous true"
      echo "persistence true"
      echo "persistence_location $FLEET_WORK/d$i/local-store/"
      printf '%s\n' "${lines[@]}"
    } >"$FLEET_WORK/d$i/local.conf"
  else
    fleet_mosquitto_conf "$FLEET_WORK/d$i/local.conf" 127.0.0.1 1883 "$FLEET_WORK/d$i/local-store" "${lines[@]}"
  fi
  arr_start_device "$i"
}

arr_start_device() {
  local i=$1
  LOCAL_BROKER_PIDS[$i]=$(ip netns exec "$(fleet_dev_ns "$i")" mosquitto -c "$FLEET_WORK/d$i/local.conf" \
    </dev/null >>"$FLEET_WORK/d$i/local.log" 2>&1 & echo $!)
  fleet_wait_port "$(fleet_dev_ns "$i")" 127.0.0.1 1883 10 || return 1
  # The bridge connection follows the listener within a moment.
  sleep 1
}
arr_kill_device() {
  kill -KILL "${LOCAL_BROKER_PIDS[$1]}" 2>/dev/null || true
  local k
  for ((k = 0; k < 50; k++)); do kill -0 "${LOCAL_BROKER_PIDS[$1]}" 2>/dev/null || break; sleep 0.1; done
}
arr_sender() {
  local i=$1 j to=""
  for ((j = 0; j < FLEET_DEVICES; j++)); do to+="${to:+,}d$j"; done
  echo "$FLEET_MQTT send --port 1883 --device d$i --to $to --gap-ms 20" \
    "--status $FLEET_WORK/d$i/sent --pause-file $FLEET_WORK/d$i/pause"
}
arr_burst_sender() {
  echo "$FLEET_MQTT send --port 1883 --device d${1}b --to d$2 --gap-ms 20" \
    "--status $FLEET_WORK/d$1/burst-sent --pause-file $FLEET_WORK/d$1/burst-pause"
}
arr_checker() {
  echo "$FLEET_MQTT check --port 1883 --device d$1 --log $FLEET_WORK/d$1/arrivals --status $FLEET_WORK/d$1/recv"
}
