# Network namespace harness for the fleet test and the fleet benchmarks (sourced by bash).
#
# A fleet here is one namespace holding a Linux bridge (the "switch"), one namespace for
# the broker and one per device, each joined to the switch by a veth pair, with addresses
# from one /24 that only these namespaces use. Nothing is added to the root namespace
# beyond what `ip netns` keeps there itself, and traffic never leaves the namespaces.
#
# Set before sourcing (or keep the defaults; the fleet and cluster tests set a prefix
# unique to their run):
#   FLEET_PREFIX  name prefix of every namespace made here (default "ckf-")
#   FLEET_NET     the first three octets of the /24 (default 198.18.0, a benchmarking range)
#   FLEET_WORK    a directory for configuration, logs and state (required)
#
# Every namespace carries the prefix, so fleet_teardown removes an earlier run's leftovers
# as well, and every process started in them ends with them.

FLEET_PREFIX=${FLEET_PREFIX:-ckf-}
FLEET_NET=${FLEET_NET:-198.18.0}
FLEET_SWITCH_NS="${FLEET_PREFIX}net"
FLEET_BROKER_NS="${FLEET_PREFIX}broker"
FLEET_BROKER_ADDR="${FLEET_NET}.1"

fleet_dev_ns() { echo "${FLEET_PREFIX}d$1"; }
fleet_dev_addr() { echo "${FLEET_NET}.$((10 + $1))"; }
fleet_log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# Kills every process inside the fleet's namespaces (each was started by this harness),
# then deletes the namespaces; their veth pairs, bridges and taps go with them.
fleet_teardown() {
  local ns pids tries
  # An empty prefix would match every namespace on the machine, other people's too.
  [ -n "$FLEET_PREFIX" ] || { fleet_log "fleet_teardown: FLEET_PREFIX is empty: nothing removed"; return 1; }
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep "^${FLEET_PREFIX}" || true); do
    for tries in 1 2 3 4 5; do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] && break
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Makes a namespace with loopback up and a veth pair to the switch; $1 namespace, $2 the
# switch-side link name, $3 the address.
fleet_add_host() {
  local ns=$1 port=$2 addr=$3
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$FLEET_SWITCH_NS" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$FLEET_SWITCH_NS" link set "$port" master br0 up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# The switch, the broker's host and $1 device hosts d0..d$(($1-1)).
fleet_net_up() {
  local count=$1 i
  ip netns add "$FLEET_SWITCH_NS"
  ip -n "$FLEET_SWITCH_NS" link set lo up
  ip -n "$FLEET_SWITCH_NS" link add br0 type bridge
  ip -n "$FLEET_SWITCH_NS" link set br0 up
  fleet_add_host "$FLEET_BROKER_NS" vbroker "$FLEET_BROKER_ADDR"
  for ((i = 0; i < count; i++)); do
    fleet_add_host "$(fleet_dev_ns "$i")" "vd$i" "$(fleet_dev_addr "$i")"
  done
}

# Runs a command inside namespace $1 in the background, output to $2 (stdout) and $2.err;
# prints its pid. `ip netns exec` replaces itself with the command, so the pid is its own.
fleet_spawn() {
  local ns=$1 out=$2
  shift 2
  ip netns exec "$ns" "$@" </dev/null >"$out" 2>"$out.err" &
  echo $!
}

# Waits up to $4 seconds until a TCP connection from namespace $1 to $2:$3 succeeds.
fleet_wait_port() {
  local ns=$1 addr=$2 port=$3 limit=$4 i
  for ((i = 0; i < limit * 10; i++)); do
    if ip netns exec "$ns" timeout 1 bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $3 seconds for a line containing $2 in file $1.
fleet_wait_line() {
  local file=$1 needle=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$needle" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Makes the broker's persistence directory $1 writable by the broker: started as root,
# mosquitto drops to its own user before it opens the store.
fleet_store_dir() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ] && id -u mosquitto >/dev/null 2>&1; then
    chown mosquitto "$1"
    chmod 755 "$FLEET_WORK" "$(dirname "$1")"
  fi
}

# Writes a mosquitto configuration: $1 file, $2 listen address, $3 port, $4 persistence
# directory; further arguments are appended as lines. Sessions may queue without the
# broker's default bound of 1,000 messages per client (an outage of a minute passes it),
# and the store is written after every change so that a SIGKILL loses as little as
# mosquitto allows.
fleet_mosquitto_conf() {
  local file=$1 addr=$2 port=$3 dir=$4
  shift 4
  fleet_store_dir "$dir"
  {
    echo "listener $port $addr"
    echo "allow_anonymous true"
    echo "persistence true"
    echo "persistence_location $dir/"
    echo "autosave_on_changes true"
    echo "autosave_interval 1"
    echo "max_queued_messages 1000000"
    echo "max_queued_bytes 0"
    echo "max_inflight_messages 20"
    echo "log_dest stderr"
    echo "log_type error"
    echo "log_type warning"
    echo "log_type notice"
    for line in "$@"; do echo "$line"; done
  } >"$file"
}

# ---- faults ------------------------------------------------------------------------

# Device $1's link to the switch goes down / comes back.
fleet_link_down() { ip -n "$(fleet_dev_ns "$1")" link set eth0 down; }
fleet_link_up() { ip -n "$(fleet_dev_ns "$1")" link set eth0 up; }

# Device $1 drops every packet to and from the broker (a partition above the link layer).
fleet_partition() {
  local ns
  ns=$(fleet_dev_ns "$1")
  ip netns exec "$ns" nft -f - <<EOF
table inet ckf_cut {
  chain out { type filter hook output priority 0; ip daddr $FLEET_BROKER_ADDR drop; }
  chain in { type filter hook input priority 0; ip saddr $FLEET_BROKER_ADDR drop; }
}
EOF
}
fleet_heal_partition() { ip netns exec "$(fleet_dev_ns "$1")" nft delete table inet ckf_cut 2>/dev/null || true; }

# Device $1 drops $2 percent of the packets on its link, each way, at random.
fleet_loss() {
  local ns
  ns=$(fleet_dev_ns "$1")
  ip netns exec "$ns" nft -f - <<EOF
table inet ckf_loss {
  chain out { type filter hook output priority 0; oifname "eth0" numgen random mod 100 < $2 drop; }
  chain in { type filter hook input priority 0; iifname "eth0" numgen random mod 100 < $2 drop; }
}
EOF
}
fleet_heal_loss() { ip netns exec "$(fleet_dev_ns "$1")" nft delete table inet ckf_loss 2>/dev/null || true; }

# Device $1's link gets $2 ms of delay (plus $3 ms of jitter) each way, without netem: the
# device's veth moves to a bridge of its own with tap A; vde_switch on A hands frames to
# wirefilter, which delays them and passes them to tap B on the fleet's switch.
# Prints the pids of vde_switch and wirefilter (fleet_heal_delay needs them).
fleet_delay() {
  local i=$1 ms=$2 jitter=${3:-0} sw=$FLEET_SWITCH_NS dir
  dir="$FLEET_WORK/vde-d$i"
  rm -rf "$dir"
  mkdir -p "$dir"
  ip -n "$sw" tuntap add dev "ta$i" mode tap
  ip -n "$sw" tuntap add dev "tb$i" mode tap
  ip -n "$sw" link add "bd$i" type bridge
  ip -n "$sw" link set "bd$i" up
  ip -n "$sw" link set "vd$i" nomaster
  ip -n "$sw" link set "vd$i" master "bd$i"
  ip -n "$sw" link set "ta$i" master "bd$i" up
  ip -n "$sw" link set "tb$i" master br0 up
  ip netns exec "$sw" vde_switch --daemon --hub --tap "ta$i" --sock "$dir/sw" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
  local delay="$ms"
  [ "$jitter" != 0 ] && delay="$ms+$jitter"
  ip netns exec "$sw" setsid -f sh -c \
    "echo \$\$ > '$dir/filter.pid'; sleep infinity | wirefilter -v '$dir/sw:tap://tb$i' -d $delay" \
    </dev/null >"$dir/filter.log" 2>&1
  local k
  for ((k = 0; k < 50; k++)); do
    [ -s "$dir/switch.pid" ] && [ -s "$dir/filter.pid" ] && break
    sleep 0.1
  done
}

# Undoes fleet_delay for device $1: stops its vde_switch and wirefilter (by their pids),
# puts the veth back on the fleet's switch and removes the taps and the bridge.
fleet_heal_delay() {
  local i=$1 sw=$FLEET_SWITCH_NS dir pid
  dir="$FLEET_WORK/vde-d$i"
  # setsid made the filter's shell a process group leader: the group is the shell,
  # sleep and wirefilter.
  pid=$(cat "$dir/filter.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill -TERM -- "-$pid" 2>/dev/null || true
  pid=$(cat "$dir/switch.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  ip -n "$sw" link set "vd$i" nomaster 2>/dev/null || true
  ip -n "$sw" link set "vd$i" master br0 2>/dev/null || true
  ip -n "$sw" link del "ta$i" 2>/dev/null || true
  ip -n "$sw" link del "tb$i" 2>/dev/null || true
  ip -n "$sw" link del "bd$i" 2>/dev/null || true
}

# Round trip time in ms from device $1 to the broker's port $2 (one TCP connect).
fleet_rtt_ms() {
  local start end
  start=$(date +%s%N)
  ip netns exec "$(fleet_dev_ns "$1")" timeout 5 bash -c "exec 3<>/dev/tcp/$FLEET_BROKER_ADDR/$2" 2>/dev/null || return 1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
