#!/bin/sh
# Idle wake-ups per second of coopkit's long-running commands and, for comparison,
# of mosquitto, mosquitto_sub and tail -F: each is started on loopback, left alone
# for a moment, then its context switches (voluntary and involuntary, of all its
# threads, from /proc/PID/task/*/status) are counted over SECONDS.
#
# usage: bench/idle_wakeups.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  where bin/coopkit is (default build/default)
#   SECONDS    the counting window (default 10)
# Prints a Markdown table. Needs mosquitto and mosquitto-clients.
set -eu

BUILD=${1:-build/default}
SECONDS_COUNTED=${2:-10}
SETTLE=2
COOPKIT=$(cd "$BUILD" && pwd)/bin/coopkit
[ -x "$COOPKIT" ] || { echo "no $COOPKIT: build the tool first" >&2; exit 1; }
for TOOL in mosquitto mosquitto_sub tail python3; do
  command -v $TOOL > /dev/null || { echo "needs $TOOL" >&2; exit 1; }
done

DIR=$(mktemp -d /tmp/coopkit-idle.XXXXXX)
PIDS=""
cleanup() {
  for PID in $PIDS; do kill "$PID" 2> /dev/null || true; done
  for PID in $PIDS; do wait "$PID" 2> /dev/null || true; done
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The sum of the context switches of every thread of PID.
switches() {
  cat /proc/"$1"/task/*/status 2> /dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

BROKER_PORT=$(free_port)
cat > "$DIR/broker.conf" << END
listener $BROKER_PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest none
END
[ "$(id -u)" = 0 ] && echo "user root" >> "$DIR/broker.conf"
mosquitto -c "$DIR/broker.conf" & BROKER=$!
PIDS="$PIDS $BROKER"

HUB_PORT=$(free_port)
"$COOPKIT" hub --port "$HUB_PORT" > /dev/null 2>&1 & HUB=$!
PIDS="$PIDS $HUB"

BRIDGE_HUB_PORT=$(free_port)
cat > "$DIR/bridge.xml" << END
<Bridge device="idle">
  <Hub port="$BRIDGE_HUB_PORT"/>
  <Broker host="127.0.0.1" port="$BROKER_PORT"/>
  <Store path="idle.db"/>
</Bridge>
END
sleep 0.3
"$COOPKIT" bridge --config "$DIR/bridge.xml" > /dev/null 2>&1 & BRIDGE=$!
PIDS="$PIDS $BRIDGE"

# A second hub with one client connected: its service thread for that client adds
# its own polls.
SERVED_PORT=$(free_port)
"$COOPKIT" hub --port "$SERVED_PORT" > /dev/null 2>&1 & SERVED=$!
PIDS="$PIDS $SERVED"
sleep 0.3
"$COOPKIT" listen --id 3 --port "$SERVED_PORT" > /dev/null 2>&1 & LISTEN=$!
PIDS="$PIDS $LISTEN"

mkdir "$DIR/logs"
printf '[ERROR]started\r\n' > "$DIR/logs/2026-1-1.log"
"$COOPKIT" log tail -f "$DIR/logs" > /dev/null 2>&1 & LOGTAIL=$!
PIDS="$PIDS $LOGTAIL"
"$COOPKIT" log tail --poll -f "$DIR/logs" > /dev/null 2>&1 & LOGPOLL=$!
PIDS="$PIDS $LOGPOLL"

mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'idle/#' > /dev/null 2>&1 & SUB=$!
PIDS="$PIDS $SUB"
tail -F "$DIR/logs/2026-1-1.log" > /dev/null 2>&1 & TAIL=$!
PIDS="$PIDS $TAIL"

sleep "$SETTLE"
# NAME:PID, with ~ for a space in the name.
ROWS="coopkit~hub,~no~client:$HUB coopkit~hub,~one~client:$SERVED coopkit~listen:$LISTEN"
ROWS="$ROWS coopkit~bridge,~broker~connected:$BRIDGE"
ROWS="$ROWS coopkit~log~tail~-f:$LOGTAIL coopkit~log~tail~--poll~-f:$LOGPOLL"
ROWS="$ROWS mosquitto,~one~bridge~and~one~subscriber:$BROKER mosquitto_sub:$SUB tail~-F:$TAIL"
BEFORE=""
for ROW in $ROWS; do
  BEFORE="$BEFORE $(switches "${ROW##*:}")"
done
sleep "$SECONDS_COUNTED"

echo "| process | threads | wake-ups per second |"
echo "|---|---:|---:|"
set -- $BEFORE
for ROW in $ROWS; do
  PID=${ROW##*:}
  NAME=$(echo "${ROW%%:*}" | tr '~' ' ')
  if kill -0 "$PID" 2> /dev/null; then
    AFTER=$(switches "$PID")
    THREADS=$(ls /proc/"$PID"/task | wc -l)
    RATE=$(awk -v a="$AFTER" -v b="$1" -v s="$SECONDS_COUNTED" 'BEGIN { printf "%.1f", (a - b) / s }')
  else
    THREADS="-"
    RATE="not running"  # an older build without that option, say
  fi
  echo "| $NAME | $THREADS | $RATE |"
  shift
done
