# The fleet arrangement under test on a broker cluster: each device runs `coopkit bridge`
# as in bridge/fleet/arr_coopkit.sh (whose start, kill, sender and checker it uses), with
# every node of the cluster as a <Broker>, its preferred node first, and the device's own
# user. Sourced after cluster_run.sh; needs TOOL.
#
# CLUSTER_ONE_BROKER=1 names only the preferred node (for a bridge that takes a single
# <Broker>; arr_cluster_check sets it when `coopkit bridge --check` refuses several), and
# leaves out the heartbeat (CLUSTER_HEARTBEAT_S seconds, default 2) that came with them.

CLUSTER_HEARTBEAT_S=${CLUSTER_HEARTBEAT_S:-2}

# shellcheck source=../fleet/arr_coopkit.sh
source "$(dirname "${BASH_SOURCE[0]}")/../fleet/arr_coopkit.sh"

bridge_config() {
  local i=$1 j first=1 addr
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<Bridge device=\"d$i\" prefix=\"coopkit\">"
  echo "  <Hub address=\"127.0.0.1\" port=\"$HUB_PORT\" id=\"1\"/>"
  for addr in $(arr_node_order "$i"); do
    if [ "$first" = 1 ]; then
      echo "  <Broker host=\"${addr%:*}\" port=\"${addr#*:}\" keepalive=\"5\"/>"
      first=0
      [ "${CLUSTER_ONE_BROKER:-0}" = 1 ] && break
    else
      echo "  <Broker host=\"${addr%:*}\" port=\"${addr#*:}\"/>"
    fi
  done
  echo "  <Auth user=\"d$i\" passwordFile=\"$FLEET_WORK/users/d$i.pw\"/>"
  [ "${CLUSTER_ONE_BROKER:-0}" = 1 ] || echo "  <Heartbeat interval=\"$CLUSTER_HEARTBEAT_S\"/>"
  echo "  <Store path=\"$FLEET_WORK/d$i/store.db\"/>"
  for ((j = 0; j < FLEET_DEVICES; j++)); do
    [ "$j" -ne "$i" ] && echo "  <Route id=\"$((500 + j))\" device=\"d$j\" target=\"20\"/>"
  done
  echo '  <Open id="20"/>'
  echo '</Bridge>'
}

# Every bridge has a receipt for every frame it published before time $1 (date +%s%N):
# its counts line shows nothing awaiting a receipt, or only frames younger than that. The
# oldest's age is given in whole seconds (N means under N+1), so with traffic flowing this
# is known a second after $1 at the soonest.
arr_settled() {
  local since=$1 i line awaiting oldest elapsed
  for ((i = 0; i < FLEET_DEVICES; i++)); do kill -USR1 "${BRIDGE_PIDS[$i]}" 2>/dev/null || true; done
  sleep 0.1
  elapsed=$((($(date +%s%N) - since) / 1000000))
  for ((i = 0; i < FLEET_DEVICES; i++)); do
    line=$(grep '^stats' "$FLEET_WORK/d$i/bridge.out" | tail -1)
    case $line in *" awaiting="*) ;; *) continue ;; esac
    awaiting=$(echo "$line" | sed 's/.* awaiting=\([0-9]*\).*/\1/')
    oldest=$(echo "$line" | sed 's/.* oldest=\([0-9]*\)s.*/\1/')
    [ "$awaiting" -eq 0 ] || [ $(((oldest + 1) * 1000)) -le "$elapsed" ] || return 1
  done
  return 0
}

# Checks that TOOL takes this arrangement's configuration: several <Broker> elements, or
# (setting CLUSTER_ONE_BROKER=1, with a line saying so) the preferred node only.
arr_cluster_check() {
  local dir=$FLEET_WORK/check rc=0
  mkdir -p "$dir"
  echo x >"$dir/d0.pw"
  # The check reads the password file and looks at the store's folder: both point into
  # this folder, which exists already.
  local edit="s#$FLEET_WORK/users/d0.pw#$dir/d0.pw#; s#$FLEET_WORK/d0/store.db#$dir/store.db#"
  bridge_config 0 | sed "$edit" >"$dir/bridge.xml"
  if ! "$TOOL" bridge --check "$dir/bridge.xml" >"$dir/out" 2>&1; then
    CLUSTER_ONE_BROKER=1
    bridge_config 0 | sed "$edit" >"$dir/bridge.xml"
    if "$TOOL" bridge --check "$dir/bridge.xml" >"$dir/out" 2>&1; then
      echo "cluster: this bridge takes one <Broker>: each device names its preferred node only"
    else
      echo "cluster: coopkit bridge --check refused the configuration: $(head -2 "$dir/out")"
      rc=1
    fi
  fi
  rm -rf "$dir"
  return "$rc"
}

# A backend on the last node, as a reader of the fleet's liveness would be: every $state
# message it gets, one line "UNIX-TIME TOPIC PAYLOAD" in $FLEET_WORK/states. It runs in
# the last device's namespace (any host on the switch would do) until the teardown.
arr_observe_start() {
  local node
  node=$(cluster_node_addr $((CLUSTER_NODES - 1)))
  CLUSTER_OBSERVER_PID=$(fleet_spawn "$(fleet_dev_ns $((FLEET_DEVICES - 1)))" "$FLEET_WORK/states" \
    mosquitto_sub -V 5 -h "$node" -p "$CLUSTER_MQTT_PORT" -u backend -P "$(cat "$FLEET_WORK/users/backend.pw")" \
    -i fleet-backend -q 1 -t 'coopkit/+/$state' -F '%U %t %p')
}

# The longest time in seconds the backend went without a heartbeat of device $1 between
# times $2 and $3 (seconds since the epoch), counting from $2 to the first and from the
# last to $3; "none" when it saw none.
arr_heartbeat_gap() {
  awk -v topic="coopkit/d$1/\$state" -v from="$2" -v to="$3" '
    $2 == topic && $1 >= from && $1 <= to && $0 ~ /"state":"online"/ {
      if (last == "") last = from
      if ($1 - last > gap) gap = $1 - last
      last = $1; seen = 1
    }
    END {
      if (!seen) { print "none"; exit }
      if (to - last > gap) gap = to - last
      printf "%.1f\n", gap
    }' "$FLEET_WORK/states"
}
