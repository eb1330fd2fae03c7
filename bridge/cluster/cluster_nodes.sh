# A cluster of ejabberd MQTT nodes in network namespaces, for the cluster test and the
# cluster benchmarks (sourced by bash, after bridge/fleet/netns.sh and fleet_net_up's
# switch: cluster_net_up makes both).
#
# Each node runs in a namespace of its own (${FLEET_PREFIX}nK, address ${FLEET_NET}.(2+K))
# on the fleet's switch, with its own ejabberdctl file, configuration folder, spool, logs
# and epmd (on CLUSTER_EPMD_PORT inside the node's namespace, reachable only there and on
# the switch). All nodes share one random cookie. The only listener is mod_mqtt on the
# node's own address; the package's configuration and service are never used.
#
# Set before sourcing (besides netns.sh's FLEET_PREFIX, FLEET_NET, FLEET_WORK):
#   CLUSTER_NODES        number of nodes (default 3)
#   CLUSTER_MQTT_PORT    the MQTT port of every node (default 1883)
#   CLUSTER_MAX_QUEUE    mod_mqtt's bound of messages queued per session (default 100000)
#   CLUSTER_USERS        device names to register (user = device name, password in
#                        $FLEET_WORK/users/NAME.pw), set before cluster_register_users
#
# ACLs follow the fleet's topic layout <prefix>/<src>/<dst>/<target>: a device publishes
# only below coopkit/<its user>/ and subscribes only to coopkit/+/<its user>/+ (its data
# and receipts); a user "backend" may read everything. CLUSTER_ACL=legacy fits the
# earlier layout <prefix>/<dst>/<target> (any device may publish to any data topic, each
# subscribes only to coopkit/<its user>/+); CLUSTER_ACL=off leaves them out.

CLUSTER_NODES=${CLUSTER_NODES:-3}
CLUSTER_MQTT_PORT=${CLUSTER_MQTT_PORT:-1883}
CLUSTER_MAX_QUEUE=${CLUSTER_MAX_QUEUE:-100000}
CLUSTER_EPMD_PORT=${CLUSTER_EPMD_PORT:-4390}
CLUSTER_DIST_PORTS=${CLUSTER_DIST_PORTS:-4391-4399}
CLUSTER_ACL=${CLUSTER_ACL:-on}
CLUSTER_START_LIMIT_S=${CLUSTER_START_LIMIT_S:-60}

declare -a CLUSTER_RUN_PIDS

cluster_node_ns() { echo "${FLEET_PREFIX}n$1"; }
cluster_node_addr() { echo "${FLEET_NET}.$((2 + $1))"; }
cluster_node_name() { echo "ck$1@$(cluster_node_addr "$1")"; }
cluster_node_dir() { echo "$FLEET_WORK/n$1"; }

# The switch, the nodes' hosts and $1 device hosts d0..d$(($1-1)) (no broker host).
cluster_net_up() {
  local count=$1 i
  ip netns add "$FLEET_SWITCH_NS"
  ip -n "$FLEET_SWITCH_NS" link set lo up
  ip -n "$FLEET_SWITCH_NS" link add br0 type bridge
  ip -n "$FLEET_SWITCH_NS" link set br0 up
  for ((i = 0; i < CLUSTER_NODES; i++)); do
    fleet_add_host "$(cluster_node_ns "$i")" "vn$i" "$(cluster_node_addr "$i")"
  done
  for ((i = 0; i < count; i++)); do
    fleet_add_host "$(fleet_dev_ns "$i")" "vd$i" "$(fleet_dev_addr "$i")"
  done
}

# Runs ejabberdctl for node $1 inside its namespace, bounded in time; the rest are its
# arguments.
cluster_ctl() {
  local k=$1 dir
  shift
  dir=$(cluster_node_dir "$k")
  timeout "${CLUSTER_CTL_TIMEOUT_S:-30}" ip netns exec "$(cluster_node_ns "$k")" \
    ejabberdctl -c "$dir/ctl.cfg" -d "$dir/etc" --spool "$dir/spool" --logs "$dir/logs" "$@"
}

# Writes node $1's files. The cookie is made once per cluster.
cluster_node_setup() {
  local k=$1 dir addr
  dir=$(cluster_node_dir "$k")
  addr=$(cluster_node_addr "$k")
  [ -s "$FLEET_WORK/cookie" ] || (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$FLEET_WORK/cookie")
  mkdir -p "$dir/etc" "$dir/spool" "$dir/logs"
  cat >"$dir/ctl.cfg" <<EOF
ERLANG_NODE=$(cluster_node_name "$k")
ERL_OPTIONS="-setcookie $(cat "$FLEET_WORK/cookie") -env ERL_CRASH_DUMP_BYTES 0"
EJABBERD_CONFIG_PATH=$dir/etc/ejabberd.yml
EJABBERD_PID_PATH=$dir/spool/beam.pid
INET_DIST_INTERFACE=$addr
FIREWALL_WINDOW=$CLUSTER_DIST_PORTS
ERL_EPMD_ADDRESS=$addr
export ERL_EPMD_PORT=$CLUSTER_EPMD_PORT
EJABBERD_BYPASS_WARNINGS=true
EOF
  {
    echo "hosts: [localhost]"
    echo "loglevel: warning"
    echo "acme: {auto: false}"
    echo "auth_method: internal"
    echo "listen:"
    echo "  - {port: $CLUSTER_MQTT_PORT, ip: \"$addr\", module: mod_mqtt, backlog: 1024}"
    echo "acl:"
    echo "  backend: {user: backend}"
    echo "access_rules:"
    echo "  fleet_backend: {allow: backend}"
    # The backend reads; as a device named "backend" it could publish, which it must not.
    echo "  device_write: [{deny: backend}, {allow: all}]"
    echo "modules:"
    echo "  mod_mqtt:"
    echo "    session_expiry: \"30 days\""
    echo "    max_queue: $CLUSTER_MAX_QUEUE"
    case $CLUSTER_ACL in
      on)
        echo "    access_publish:"
        echo "      \"coopkit/%u/#\": device_write"
        echo "      \"#\": none"
        echo "    access_subscribe:"
        echo "      \"coopkit/+/%u/+\": all"
        echo "      \"#\": fleet_backend"
        ;;
      legacy)
        echo "    access_publish:"
        echo "      \"coopkit/+/+\": all"
        echo "      \"#\": none"
        echo "    access_subscribe:"
        echo "      \"coopkit/%u/+\": all"
        echo "      \"#\": fleet_backend"
        ;;
    esac
  } >"$dir/etc/ejabberd.yml"
  # Names are addresses: the resolver reads no system file and asks no server.
  echo "{lookup, []}." >"$dir/etc/inetrc"
  # The node runs as user ejabberd: its folders must be that user's, the path to them
  # passable.
  chmod 755 "$FLEET_WORK"
  chown -R ejabberd: "$dir"
  chmod 600 "$dir/ctl.cfg"
  chown root: "$dir/ctl.cfg"
}

# Starts node $1 and waits (bounded) until ejabberdctl reaches it and its MQTT port
# answers. The node's Erlang VM and its epmd run in the node's namespace only.
cluster_node_start() {
  local k=$1 dir i
  dir=$(cluster_node_dir "$k")
  rm -f "$dir/spool/beam.pid"
  CLUSTER_RUN_PIDS[$k]=$(
    setsid ip netns exec "$(cluster_node_ns "$k")" ejabberdctl -c "$dir/ctl.cfg" -d "$dir/etc" \
      --spool "$dir/spool" --logs "$dir/logs" foreground </dev/null >>"$dir/run.log" 2>&1 &
    echo $!
  )
  for ((i = 0; i < CLUSTER_START_LIMIT_S * 5; i++)); do
    if cluster_ctl "$k" status >/dev/null 2>&1 &&
      fleet_wait_port "$(cluster_node_ns "$k")" "$(cluster_node_addr "$k")" "$CLUSTER_MQTT_PORT" 1; then
      return 0
    fi
    kill -0 "${CLUSTER_RUN_PIDS[$k]}" 2>/dev/null || { fleet_log "node $k exited: $(tail -3 "$dir/run.log")"; return 1; }
    sleep 0.2
  done
  fleet_log "node $k: not up within $CLUSTER_START_LIMIT_S s"
  return 1
}

cluster_beam_pid() { cat "$(cluster_node_dir "$1")/spool/beam.pid" 2>/dev/null || true; }

# Node $1 dies at once: SIGKILL to its Erlang VM (the ejabberdctl shell around it ends
# with it).
cluster_node_kill() {
  local k=$1 pid i
  pid=$(cluster_beam_pid "$k")
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "${CLUSTER_RUN_PIDS[$k]}" 2>/dev/null || break
    sleep 0.1
  done
}

# A clean stop of node $1 (ejabberdctl stop), bounded; SIGKILL if it lingers.
cluster_node_stop() {
  local k=$1 i
  cluster_ctl "$k" stop >/dev/null 2>&1 || true
  for ((i = 0; i < 150; i++)); do
    kill -0 "${CLUSTER_RUN_PIDS[$k]}" 2>/dev/null || return 0
    sleep 0.1
  done
  cluster_node_kill "$k"
}

# Lists the running nodes node $1 sees in its cluster, one per line.
cluster_members() { cluster_ctl "$1" list_cluster 2>/dev/null | tr -d "'\r" | grep '@' || true; }

# Waits (bounded, $1 seconds) until every node sees all CLUSTER_NODES nodes.
cluster_wait_joined() {
  local limit=$1 i k ok
  for ((i = 0; i < limit * 2; i++)); do
    ok=1
    for ((k = 0; k < CLUSTER_NODES; k++)); do
      [ "$(cluster_members "$k" | wc -l)" -eq "$CLUSTER_NODES" ] || { ok=0; break; }
    done
    [ "$ok" = 1 ] && return 0
    sleep 0.5
  done
  return 1
}

# Sets up, starts and joins every node, registers the users; prints nothing, logs the
# time it took. Node 0 is the one the others join.
cluster_up() {
  local k t0
  t0=$(date +%s%N)
  for ((k = 0; k < CLUSTER_NODES; k++)); do cluster_node_setup "$k"; done
  for ((k = 0; k < CLUSTER_NODES; k++)); do
    cluster_node_start "$k" &
  done
  local failed=0
  for ((k = 0; k < CLUSTER_NODES; k++)); do wait -n || failed=1; done
  [ "$failed" = 0 ] || return 1
  # cluster_node_start ran in subshells: their pids come from the pid files' parents.
  for ((k = 0; k < CLUSTER_NODES; k++)); do CLUSTER_RUN_PIDS[$k]=$(cluster_beam_pid "$k"); done
  for ((k = 1; k < CLUSTER_NODES; k++)); do
    cluster_ctl "$k" join_cluster "$(cluster_node_name 0)" >"$FLEET_WORK/join-$k.log" 2>&1 ||
      { fleet_log "node $k did not join: $(tail -2 "$FLEET_WORK/join-$k.log")"; return 1; }
  done
  cluster_wait_joined 30 || { fleet_log "the nodes did not see each other within 30 s"; return 1; }
  CLUSTER_START_MS=$((($(date +%s%N) - t0) / 1000000))
  fleet_log "cluster of $CLUSTER_NODES nodes up and joined in $CLUSTER_START_MS ms"
}

# Registers the users named in CLUSTER_USERS (through node 0; the user table is shared),
# each with a random password written to $FLEET_WORK/users/NAME.pw.
cluster_register_users() {
  local user pw
  mkdir -p "$FLEET_WORK/users"
  for user in $CLUSTER_USERS; do
    pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    (umask 077 && echo "$pw" >"$FLEET_WORK/users/$user.pw")
    cluster_ctl 0 register "$user" localhost "$pw" >/dev/null ||
      { fleet_log "could not register $user"; return 1; }
  done
}

# Node $1 is cut from the other nodes (not from the devices): nftables in its namespace
# drops every packet to and from their addresses.
cluster_cut() {
  local k=$1 j rules=""
  for ((j = 0; j < CLUSTER_NODES; j++)); do
    [ "$j" -eq "$k" ] && continue
    rules+="ip daddr $(cluster_node_addr "$j") drop; "
  done
  ip netns exec "$(cluster_node_ns "$k")" nft -f - <<EOF
table inet ${FLEET_PREFIX%-}_cut {
  chain out { type filter hook output priority 0; ${rules} }
  chain in { type filter hook input priority 0; ${rules//daddr/saddr} }
}
EOF
}
cluster_heal() { ip netns exec "$(cluster_node_ns "$1")" nft delete table inet "${FLEET_PREFIX%-}_cut" 2>/dev/null || true; }
