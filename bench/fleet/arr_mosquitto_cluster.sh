# The usual arrangement on a broker cluster, for the cluster side-by-side benchmark: as
# arr_mosquitto.sh (a mosquitto per device, bridged with cleansession false, QoS 1 both
# ways), with every node of the cluster as a bridge address, the preferred node first,
# `round_robin true` (on a failure the bridge goes on to the next address and stays there),
# and the device's own user. The local topics stay those of fleet_mqtt (fleet/<dst>/<src>);
# the bridge maps them to the cluster's layout, which its ACLs require: out to
# coopkit/<src>/<dst>/<src>, in from coopkit/<src>/<own>/<src>; the bridge's connection
# state (its will) goes to the device's own coopkit/<device>/$state.
# Sourced after bridge/cluster/cluster_run.sh.

# shellcheck source=arr_mosquitto.sh
source "$(dirname "${BASH_SOURCE[0]}")/arr_mosquitto.sh"

mosq_bridge_lines() {
  local i=$1 j
  MOSQ_BRIDGE_LINES=("connection cluster" "address $(arr_node_order "$i" | tr '\n' ' ')"
    "round_robin true" "clientid bridge-d$i" "remote_username d$i"
    "remote_password $(cat "$FLEET_WORK/users/d$i.pw")" "cleansession false"
    "keepalive_interval 5" "restart_timeout 1 2" "bridge_protocol_version mqttv311"
    "try_private false" "notification_topic coopkit/d$i/\$state")
  for ((j = 0; j < FLEET_DEVICES; j++)); do
    [ "$j" -eq "$i" ] && continue
    MOSQ_BRIDGE_LINES+=("topic d$i out 1 fleet/d$j/ coopkit/d$i/d$j/")
    MOSQ_BRIDGE_LINES+=("topic d$j in 1 fleet/d$i/ coopkit/d$j/d$i/")
  done
}
