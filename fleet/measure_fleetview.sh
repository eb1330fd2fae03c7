#!/usr/bin/env bash
# Figures of the fleet view (not a test): memory per device held, the size and time of
# /api/devices and /metrics for that many devices, and a heartbeat's bytes per device
# per hour on the wire.
#
#   measure_fleetview.sh COOPKIT_TOOL FAKE_DEVICES [DEVICES]   (default 10000)
set -euo pipefail
TOOL=$(realpath "$1")
FAKE=$(realpath "$2")
N=${3:-10000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/coopkit-fleetview-measure.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
held() {
  curl -sf --max-time 30 "${URL}api/devices" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["devicesHeld"])' 2>/dev/null || echo 0
}

PORT=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$PORT" >"$WORK/m.conf"
mosquitto -c "$WORK/m.conf" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
"$TOOL" fleet --broker "127.0.0.1:$PORT" --listen 127.0.0.1:0 --max-devices $((N + 10)) \
  >"$WORK/fleet.out" 2>"$WORK/fleet.err" &
FLEET=$!
PIDS+=($FLEET)
for _ in $(seq 100); do grep -q listening "$WORK/fleet.out" && break; sleep 0.1; done
URL=$(sed -n 's/^fleet: listening on \(http:[^ ]*\)$/\1/p' "$WORK/fleet.out")
sleep 1
BEFORE=$(rss_kib "$FLEET")
# Three rounds, so every device has rate samples as it would in a running fleet.
"$FAKE" --broker "127.0.0.1:$PORT" --devices "$N" --interval 2 --rounds 3 >/dev/null
for _ in $(seq 120); do [ "$(held)" -ge "$N" ] && break; sleep 0.5; done
sleep 1
AFTER=$(rss_kib "$FLEET")
echo "devices held: $(held); viewer RSS $BEFORE KiB before, $AFTER KiB after:" \
     "$(( (AFTER - BEFORE) * 1024 / N )) bytes per device"
for path in api/devices metrics; do
  curl -s -o /dev/null -w "/$path: %{size_download} bytes in %{time_total} s\n" "$URL$path"
done
echo "viewer RSS after serving both: $(rss_kib "$FLEET") KiB"

# A heartbeat on the wire, from the example in the heartbeat format (354 bytes of JSON
# for device "north"): MQTT 5 PUBLISH QoS 1 = fixed header 3 + topic 2+len + packet id
# 2 + properties length 1 + payload; PUBACK 4. TCP/IPv4 with timestamps adds 52 bytes
# per segment; one segment each way per heartbeat (the PUBACK carries the ACK).
python3 - <<'PY'
payload = len('{"v":1,"device":"north","state":"online","time":"2026-12-25T23:31:00.123+00:00",'
              '"interval":10,"uptime":123,"version":"0.1.0","broker":"198.18.0.1:1883","moves":0,'
              '"counts":{"published":0,"receipts":0,"awaiting":0,"awaitingOldestSec":0,"stored":0,'
              '"delivered":0,"refused":0,"rejected":0,"duplicates":0,"expired":0,"gaps":0,'
              '"corrupt":0,"outbox":0,"inbox":0}}')
topic = len("coopkit/north/$state")
# Larger counts make the payload longer: six digits in each of the 14 counts and uptime.
for label, extra in (("all counts 0", 0), ("counts of 6 digits", 15 * 5)):
    p = payload + extra
    mqtt = 3 + 2 + topic + 2 + 1 + p + 4
    tcp = mqtt + 2 * 52
    for interval in (10, 60):
        per_hour = 3600 // interval
        print(f"heartbeat ({label}): payload {p} B, MQTT {mqtt} B, with TCP/IP {tcp} B;"
              f" every {interval} s: {p * per_hour / 1024:.0f} KiB payload,"
              f" {mqtt * per_hour / 1024:.0f} KiB MQTT, {tcp * per_hour / 1024:.0f} KiB on the link"
              f" per device per hour (the viewer's own link carries the MQTT figure again per viewer)")
PY
