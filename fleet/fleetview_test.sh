#!/usr/bin/env bash
# The fleet view end to end: a broker on a free loopback port, heartbeats of 50 devices
# every second, `coopkit fleet` on a free port; then /api/devices (every device, its
# counts), /metrics (promtool), the page in headless chromium (every device name, live
# data through the event stream, no markup from a device), one device killed turning
# stale within 3 intervals + 2 s, and the delay from a heartbeat to its event.
#
#   fleetview_test.sh COOPKIT_TOOL FAKE_DEVICES ARTEFACT_DIR
#
# Exits 77 (skipped) naming what is missing when mosquitto, curl, python3, promtool or
# chromium is not installed (1 instead with FLEETVIEW_REQUIRE=1, as CI runs it). The page's screenshots stay in ARTEFACT_DIR.
# FLEETVIEW_KEEP=1 keeps the work directory.
set -euo pipefail

TOOL=$(realpath "$1")
FAKE=$(realpath "$2")
ART=$3
missing=()
for cmd in mosquitto mosquitto_pub curl python3 promtool; do
  command -v "$cmd" >/dev/null || missing+=("$cmd")
done
CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
[ -n "$CHROMIUM" ] || missing+=(chromium)
if [ "${#missing[@]}" -gt 0 ] && [ "${FLEETVIEW_REQUIRE:-0}" = 1 ]; then
  echo "fleetview: FAIL: not installed: ${missing[*]} (FLEETVIEW_REQUIRE=1: no skipping)"
  exit 1
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "fleetview: skipped: not installed: ${missing[*]} (Debian: mosquitto mosquitto-clients curl python3 prometheus chromium)"
  exit 77
fi

WORK=$(mktemp -d /tmp/coopkit-fleetview.XXXXXX)
mkdir -p "$ART"
rm -f "$ART"/fleet-page*.png "$ART"/dom-*.html
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${FLEETVIEW_KEEP:-0}" = 1 ]; then echo "fleetview: work kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "fleetview: FAIL: $*"; for f in "$WORK"/*.err; do [ "$f" = "$WORK/chromium.err" ] && continue; [ -s "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done; exit 1; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds or time is up.
wait_for() {
  local limit=$1; shift
  local end=$(( $(date +%s%N) + limit * 1000000000 ))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Bad command lines are usage errors (exit 2) that say what is wrong.
usage_case() {  # EXPECTED_TEXT ARGS...
  local want=$1 rc=0; shift
  "$TOOL" fleet "$@" >"$WORK/usage.out" 2>&1 || rc=$?
  [ "$rc" = 2 ] && grep -q -- "$want" "$WORK/usage.out" ||
    fail "coopkit fleet $*: exit $rc, wanted 2 and '$want': $(head -2 "$WORK/usage.out")"
}
usage_case "--broker HOST:PORT is required"
usage_case "--broker: expected" --broker nohost
usage_case "--listen: expected" --broker 127.0.0.1:1 --listen localhost:80
usage_case "--stale-after" --broker 127.0.0.1:1 --stale-after 0
usage_case "--max-devices" --broker 127.0.0.1:1 --max-devices 2000000
usage_case "--prefix" --broker 127.0.0.1:1 --prefix "a/+"
usage_case "go together" --broker 127.0.0.1:1 --user u
usage_case "unknown option" --broker 127.0.0.1:1 --bogus
"$TOOL" fleet --help | grep -q "100000" || fail "--help does not state the device bound"
# Off loopback it warns that nothing is authenticated.
"$TOOL" fleet --broker 127.0.0.1:1 --listen 0.0.0.0:0 >"$WORK/open.out" 2>"$WORK/open.log" &
OPEN=$!
PIDS+=($OPEN)
wait_for 10 grep -q "no authentication" "$WORK/open.log" || fail "no warning when listening off loopback"
kill -TERM "$OPEN"
echo "fleetview: command line: usage errors refused with exit 2, bound in --help, warning off loopback"

INTERVAL=1
MQTT_PORT=$(free_port)
cat >"$WORK/mosquitto.conf" <<EOF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
EOF
# The viewer starts first: it must keep trying until the broker is there.
"$TOOL" fleet --broker "127.0.0.1:$MQTT_PORT" --listen 127.0.0.1:0 >"$WORK/fleet.out" 2>"$WORK/fleet.err" &
FLEET=$!
PIDS+=($FLEET)
wait_for 10 grep -q 'listening on http://' "$WORK/fleet.out" || fail "coopkit fleet did not start"
URL=$(sed -n 's/^fleet: listening on \(http:[^ ]*\)$/\1/p' "$WORK/fleet.out")
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.out" 2>"$WORK/mosquitto.err" &
PIDS+=($!)
wait_for 10 port_open "$MQTT_PORT" || fail "the broker did not listen on $MQTT_PORT"

# 47 devices plus one whose strings carry markup, all in one publisher; dev-47 in a
# publisher of its own (killed later: stale); dev-48 has said offline (down).
"$FAKE" --broker "127.0.0.1:$MQTT_PORT" --devices 47 --interval $INTERVAL --hostile \
  >"$WORK/fake.out" 2>"$WORK/fake.err" &
PIDS+=($!)
"$FAKE" --broker "127.0.0.1:$MQTT_PORT" --devices 1 --first 47 --interval $INTERVAL \
  >"$WORK/victim.out" 2>"$WORK/victim.err" &
VICTIM=$!
PIDS+=($VICTIM)
mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -V mqttv5 -q 1 -r -t 'coopkit/dev-48/$state' \
  -m '{"v":1,"device":"dev-48","state":"offline","reason":"lost"}'

echo "fleetview: broker 127.0.0.1:$MQTT_PORT, viewer $URL"

# Every device held, each with at least three heartbeats (so rates exist).
all_in() {
  curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/devices.json" || return 1
  python3 - "$WORK/devices.json" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
m = {x["name"]: x for x in d["devices"]}
sys.exit(0 if len(m) == 50 and all(x["heartbeats"] >= 3 for n, x in m.items() if n != "dev-48") else 1)
EOF
}
wait_for 30 all_in || fail "not all 50 devices arrived: $(head -c 300 "$WORK/devices.json")"

python3 - "$WORK/devices.json" <<'EOF' || fail "/api/devices does not match what the devices sent"
import json, sys
d = json.load(open(sys.argv[1]))
m = {x["name"]: x for x in d["devices"]}
names = {"dev-%d" % i for i in range(49)} | {"hostile"}
assert set(m) == names, sorted(set(m) ^ names)
assert (d["up"], d["stale"], d["down"], d["devicesHeld"]) == (49, 0, 1, 50), d
for i in range(48):
    x = m["dev-%d" % i]
    k, c = x["uptime"], x["counts"]
    want = {"published": 10 * k + i, "receipts": 10 * k + i - i % 5, "awaiting": i % 5,
            "awaitingOldestSec": 2 if i % 5 else 0, "stored": 15 * k + i, "delivered": 5 * k,
            "outbox": i % 7, "inbox": i % 3, "refused": 0, "rejected": 0, "gaps": 0}
    for key, value in want.items():
        assert c[key] == value, (x["name"], key, c[key], value)
    assert x["state"] == "up" and x["interval"] == 1, x
    # 10 published and 5 delivered per 1 s heartbeat.
    assert 5 <= x["rateOut"] <= 20 and 2.5 <= x["rateIn"] <= 10, x
    assert len(x["sparkOut"]) >= 2, x
down = m["dev-48"]
assert down["state"] == "down" and down["reason"] == "lost" and down["counts"] is None, down
assert m["hostile"]["broker"] == "<img src=x onerror=alert(1)>:1883", m["hostile"]
print("fleetview: /api/devices: 50 devices, counts as sent, rates about 10/s out, 5/s in")
EOF

# Hostile heartbeats: 64 KiB (the broker keeps it from the viewer, which asks for small
# packets), not JSON, another protocol version, a device name that is not one. None is
# held, the rest of the fleet stays, the refusals are counted.
head -c 65536 /dev/zero | tr '\0' x >"$WORK/big.bin"
mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -V mqttv5 -q 1 -t 'coopkit/big/$state' -f "$WORK/big.bin"
mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -V mqttv5 -q 1 -t 'coopkit/junk/$state' -m '{"v":1,'
mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -V mqttv5 -q 1 -t 'coopkit/future/$state' \
  -m '{"v":2,"state":"online"}'
mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -V mqttv5 -q 1 -t 'coopkit/a<b>/$state' \
  -m '{"v":1,"state":"online"}'
refused_three() {
  curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/hostile.json" &&
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d["heartbeatsRefused"] >= 3 else 1)' "$WORK/hostile.json"
}
wait_for 10 refused_three || fail "hostile heartbeats were not refused: $(head -c 400 "$WORK/hostile.json")"
python3 - "$WORK/hostile.json" <<'EOF' || fail "a hostile heartbeat changed the fleet"
import json, sys
d = json.load(open(sys.argv[1]))
names = {x["name"] for x in d["devices"]}
assert len(names) == 50 and not names & {"big", "junk", "future", "a<b>"}, names
assert d["heartbeatsRefused"] == 3, d["heartbeatsRefused"]  # the 64 KiB one never arrived
EOF
grep -q "heartbeat refused" "$WORK/fleet.err" || fail "the refusals were not reported"
echo "fleetview: hostile heartbeats (64 KiB, not JSON, version 2, bad name) refused, none held"

curl -sf --max-time 5 "${URL}metrics" -o "$WORK/metrics.txt" || fail "no /metrics"
promtool check metrics <"$WORK/metrics.txt" >"$WORK/promtool.out" 2>&1 ||
  fail "promtool refused /metrics: $(head -20 "$WORK/promtool.out")"
[ "$(grep -c '^coopkit_device_up{' "$WORK/metrics.txt")" = 50 ] || fail "/metrics lacks devices"
grep -q '^coopkit_fleet_devices{prefix="coopkit",state="down"} 1$' "$WORK/metrics.txt" ||
  fail "/metrics: no fleet gauge of down devices"
grep -q '^coopkit_device_outbox{device="dev-6",prefix="coopkit"} 6$' "$WORK/metrics.txt" ||
  fail "/metrics: dev-6's outbox is not 6"
echo "fleetview: /metrics: accepted by promtool, $(grep -vc '^#' "$WORK/metrics.txt") samples"

CHROME_ARGS=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
             --disable-component-update --disable-sync --disable-extensions --mute-audio
             --user-data-dir="$WORK/chrome-profile")
[ "$(id -u)" -ne 0 ] || CHROME_ARGS+=(--no-sandbox)
# The page as a browser shows it once loaded. The event stream never ends, so the
# browser is not asked to wait for the network to go idle (it would not); the page
# draws its first event at once and marks how many arrived (body data-events), and a
# dump taken before the first event is taken again, a bounded number of times.
dump_dom() {
  timeout 60 "$CHROMIUM" "${CHROME_ARGS[@]}" --dump-dom "$URL" >"$1" 2>>"$WORK/chromium.err"
}
screenshot() {
  timeout 60 "$CHROMIUM" "${CHROME_ARGS[@]}" --hide-scrollbars --window-size=1280,900 \
    --screenshot="$1" "$URL" >/dev/null 2>>"$WORK/chromium.err"
}
# page_ok FILE up|stale: dumps the page into FILE and checks it, up to 5 times.
page_ok() {
  local attempt
  for attempt in 1 2 3 4 5; do
    dump_dom "$1" || return 1
    if check_dom "$1" "$2" 2>"$WORK/check_dom.err"; then return 0; fi
    sleep 0.5
  done
  cat "$WORK/check_dom.err"
  return 1
}
check_dom() {
  python3 - "$1" "$2" <<'EOF'
import re, sys
dom, stale_wanted = open(sys.argv[1]).read(), sys.argv[2] == "stale"
events = re.search(r'<body[^>]*data-events="(\d+)"', dom)
assert events and int(events.group(1)) >= 1, "no event reached the page"
rows = dict(re.findall(r'<tr[^>]*data-device="([^"]+)"[^>]*data-state="([a-z]+)"', dom))
names = {"dev-%d" % i for i in range(49)} | {"hostile"}
assert set(rows) == names, sorted(set(rows) ^ names)
assert rows["dev-48"] == "down", rows["dev-48"]
assert rows["dev-47"] == ("stale" if stale_wanted else "up"), rows["dev-47"]
# The hostile broker string is text, not an element.
assert "&lt;img src=x onerror=alert(1)&gt;:1883" in dom, "hostile text missing"
assert "<img" not in dom, "markup from a device became an element"
assert re.search(r'id="n-up">%d<' % (48 if stale_wanted else 49), dom), "up counter"
EOF
}
page_ok "$ART/dom-live.html" up || fail "the page (dom-live.html) is not right"
screenshot "$ART/fleet-page.png" || fail "no screenshot"
echo "fleetview: page in chromium: 50 rows, live data, device strings shown as text"

# dev-47 loses power: no will, no last word. Stale 3 intervals after its last heartbeat.
last_heard=$(python3 -c 'import json,sys; print([x for x in json.load(open(sys.argv[1]))["devices"] if x["name"]=="dev-47"][0]["lastHeard"])' "$WORK/devices.json")
kill -9 "$VICTIM"
killed_ms=$(( $(date +%s%N) / 1000000 ))
is_stale() {
  curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/after.json" &&
    python3 -c 'import json,sys; sys.exit(0 if [x for x in json.load(open(sys.argv[1]))["devices"] if x["name"]=="dev-47"][0]["state"]=="stale" else 1)' "$WORK/after.json"
}
wait_for 15 is_stale || fail "dev-47 was not stale 15 s after it was killed"
stale_ms=$(( $(date +%s%N) / 1000000 - killed_ms ))
[ "$stale_ms" -le $(( 3 * INTERVAL * 1000 + 2000 )) ] ||
  fail "dev-47 turned stale ${stale_ms} ms after it was killed (bound: 3 intervals + 2 s)"
echo "fleetview: dev-47 killed: stale after ${stale_ms} ms (3 intervals = $(( 3 * INTERVAL )) s)"
page_ok "$ART/dom-stale.html" stale || fail "the page (dom-stale.html) does not show dev-47 stale"
screenshot "$ART/fleet-page-stale.png" || fail "no screenshot"

# Update delay: heartbeat published -> its event read from /events (curl, timestamped
# as each line arrives).
curl -sN --max-time 60 "${URL}events" | while IFS= read -r line; do
  printf '%s %s\n' "$EPOCHREALTIME" "$line"
done >"$WORK/events.log" &
PIDS+=($!)
wait_for 10 grep -q 'event: fleet' "$WORK/events.log" || fail "no event on /events"
delays=()
for n in 1 2 3 4 5 6 7 8 9 10; do
  marker=$(( 900000 + n ))
  sent=$EPOCHREALTIME
  mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -V mqttv5 -q 1 -t 'coopkit/probe/$state' \
    -m "{\"v\":1,\"state\":\"online\",\"interval\":10,\"uptime\":$marker}"
  wait_for 10 grep -q "\"uptime\":$marker" "$WORK/events.log" || fail "heartbeat $n never reached /events"
  got=$(grep -m1 "\"uptime\":$marker" "$WORK/events.log" | cut -d' ' -f1)
  delays+=("$(python3 -c "print(round(($got - $sent) * 1000, 1))")")
  sleep 0.3
done
echo "fleetview: heartbeat -> event delay (ms, includes mosquitto_pub's start): ${delays[*]}"
# Real bridges: three `coopkit bridge` processes on the same broker appear up; a clean
# stop shows down, a SIGKILL leaves up (the will says offline, or silence turns it
# stale). With the JSON heartbeat (a bridge that takes <Heartbeat>), their counts are
# checked against each bridge's own counts line. FLEETVIEW_BRIDGES=0 leaves this out;
# FLEETVIEW_BRIDGE_TOOL runs the bridges from another build of the tool.
if [ "${FLEETVIEW_BRIDGES:-1}" = 1 ]; then
  BRIDGE_TOOL=$(realpath "${FLEETVIEW_BRIDGE_TOOL:-$TOOL}")
  bridge_xml() {  # NAME HUB_PORT [HEARTBEAT_ELEMENT] [ROUTES_AND_OPENS]
    printf '<Bridge device="%s">\n  <Hub port="%s"/>\n  <Broker host="127.0.0.1" port="%s" keepalive="5"/>\n  <Store path="%s.db"/>\n  %s\n  %s\n</Bridge>\n' \
      "$1" "$2" "$MQTT_PORT" "$1" "${3:-}" "${4:-}"
  }
  mkdir -p "$WORK/bridges"
  HEARTBEAT='<Heartbeat interval="1"/>'
  bridge_xml probe 1 "$HEARTBEAT" >"$WORK/bridges/probe.xml"
  if ! "$BRIDGE_TOOL" bridge --check "$WORK/bridges/probe.xml" >/dev/null 2>&1; then
    HEARTBEAT=""  # a bridge from before the JSON heartbeat: states only
  fi
  BRIDGE_PIDS=()
  BRIDGE_PORTS=()
  # br-2 sends to process 3 on br-0 through its Route 7, so the counts compared below
  # are not all zero.
  ROUTES=('<Open id="3"/>' '' '<Route id="7" device="br-0" target="3"/>')
  for b in 0 1 2; do
    BRIDGE_PORTS+=("$(free_port)")
    bridge_xml "br-$b" "${BRIDGE_PORTS[$b]}" "$HEARTBEAT" "${ROUTES[$b]}" >"$WORK/bridges/br-$b.xml"
    (cd "$WORK/bridges" && exec "$BRIDGE_TOOL" bridge --config "br-$b.xml") \
      >"$WORK/bridge-$b.out" 2>"$WORK/bridge-$b.err" &
    BRIDGE_PIDS+=($!)
    PIDS+=($!)
  done
  state_of() {  # NAME -> its state in /api/devices (or "none")
    curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/bridges.json" || { echo none; return; }
    python3 -c 'import json,sys; m={x["name"]:x for x in json.load(open(sys.argv[1]))["devices"]}; print(m[sys.argv[2]]["state"] if sys.argv[2] in m else "none")' "$WORK/bridges.json" "$1"
  }
  is_state() { [ "$(state_of "$1")" = "$2" ]; }
  bridges_up() { for b in 0 1 2; do is_state "br-$b" up || return 1; done; }
  wait_for 30 bridges_up || fail "the three bridges did not show up ($(cat "$WORK/bridges.json" | head -c 300))"
  if [ -n "$HEARTBEAT" ]; then
    # Five frames from br-2 to br-0 (nobody takes them there: they wait in br-0's inbox).
    # Once br-2 holds a receipt for all five, nothing changes any more, and each
    # bridge's own counts line and its latest heartbeat must agree.
    "$TOOL" send --id=4 --to=7 --msg=1 --text=hello --count=5 \
      --port="${BRIDGE_PORTS[2]}" >/dev/null || fail "coopkit send to br-2 failed"
    latest_stats() {  # B -> the last counts line bridge B printed
      grep '^stats ' "$WORK/bridge-$1.out" | tail -1
    }
    receipts_in() {
      kill -USR1 "${BRIDGE_PIDS[2]}"
      sleep 0.3
      latest_stats 2 | grep -q ' receipts=5 awaiting=0 '
    }
    wait_for 30 receipts_in || fail "br-2 got no receipt for its 5 frames ($(latest_stats 2))"
    sleep 1.5  # the next heartbeat of each bridge carries the settled counts
    for b in 0 2; do kill -USR1 "${BRIDGE_PIDS[$b]}"; done
    sleep 0.5
    state_of br-2 >/dev/null
    for b in 0 2; do
      python3 - "$WORK/bridges.json" "br-$b" "$(latest_stats "$b")" <<'PY' || fail "br-$b's heartbeat counts differ from its counts line"
import json, sys
m = {x["name"]: x for x in json.load(open(sys.argv[1]))["devices"]}
line = dict(f.split("=", 1) for f in sys.argv[3].split()[1:] if "=" in f)
c = m[sys.argv[2]]["counts"]
assert c is not None and m[sys.argv[2]]["interval"] == 1, m[sys.argv[2]]
keys = ("published", "receipts", "awaiting", "stored", "delivered", "refused", "rejected",
        "duplicates", "expired", "gaps", "corrupt", "outbox", "inbox")
for key in keys:
    assert key in line, (key, sys.argv[3])
    assert int(line[key]) == c[key], (key, line[key], c[key])
# The traffic really went through: br-2 published and was told of 5, br-0 holds them.
if sys.argv[2] == "br-2":
    assert c["published"] >= 5 and c["receipts"] == 5, c
else:
    assert c["stored"] == 5 and c["inbox"] == 5, c
PY
    done
    echo "fleetview: real bridges: JSON heartbeat; after 5 frames br-2 -> br-0 each one's counts match its counts line"
  else
    echo "fleetview: real bridges: heartbeat without counts (this bridge publishes states only)"
  fi
  kill -TERM "${BRIDGE_PIDS[0]}"
  wait_for 15 is_state br-0 down || fail "br-0 stopped cleanly but is $(state_of br-0)"
  kill -9 "${BRIDGE_PIDS[1]}"
  killed_s=$(date +%s)
  not_up() { s=$(state_of br-1); [ "$s" = down ] || [ "$s" = stale ]; }
  wait_for 40 not_up || fail "br-1 was killed but still shows $(state_of br-1)"
  [ "$(state_of br-2)" = up ] || fail "br-2 is no longer up"
  echo "fleetview: real bridges: 3 up; clean stop -> down; SIGKILL -> $(state_of br-1) after $(( $(date +%s) - killed_s )) s"
fi

# TLS with a client certificate and a password, as the bridge has them: a viewer with
# the right files sees the device; one with a wrong password or another CA sees nothing
# and says why.
tls() {
  local d=$WORK/tls
  mkdir -p "$d"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  for ca in ca other-ca; do
    openssl req -x509 "${ec[@]}" -keyout "$d/$ca.key" -out "$d/$ca.pem" -days 2 -subj "/CN=coopkit test $ca"
  done
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$d/san.cnf"
  for who in server client; do
    openssl req "${ec[@]}" -keyout "$d/$who.key" -out "$d/$who.csr" -subj "/CN=127.0.0.1"
    openssl x509 -req -in "$d/$who.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
      -out "$d/$who.pem" -days 2 -extfile "$d/san.cnf"
  done
  : >"$d/passwd"
  mosquitto_passwd -b "$d/passwd" viewer right-secret
  chmod 600 "$d/passwd"  # mosquitto warns about readable password files
  printf 'right-secret\n' >"$d/right"
  printf 'wrong-secret\n' >"$d/wrong"
} >"$WORK/tls.log" 2>&1
tls || fail "could not make the TLS files: $(tail -5 "$WORK/tls.log")"
TLS_PORT=$(free_port)
cat >"$WORK/tls.conf" <<EOF
listener $TLS_PORT 127.0.0.1
cafile $WORK/tls/ca.pem
certfile $WORK/tls/server.pem
keyfile $WORK/tls/server.key
require_certificate true
allow_anonymous false
password_file $WORK/tls/passwd
EOF
# As root, mosquitto would drop to its own user, which cannot read the test's files.
[ "$(id -u)" -ne 0 ] || echo "user root" >>"$WORK/tls.conf"
mosquitto -c "$WORK/tls.conf" >"$WORK/tls-broker.out" 2>"$WORK/tls-broker.err" &
PIDS+=($!)
wait_for 10 port_open "$TLS_PORT" || fail "the TLS broker did not listen"
CERT=(--cert "$WORK/tls/client.pem" --key "$WORK/tls/client.key")
mosquitto_pub -h 127.0.0.1 -p "$TLS_PORT" --cafile "$WORK/tls/ca.pem" "${CERT[@]}" -u viewer \
  -P right-secret -V mqttv5 -q 1 -r -t 'coopkit/tls-dev/$state' \
  -m '{"v":1,"state":"online","interval":10}' || fail "could not publish through TLS"
start_viewer() {  # NAME CA PASSWORD_FILE
  "$TOOL" fleet --broker "127.0.0.1:$TLS_PORT" --listen 127.0.0.1:0 --cafile "$WORK/tls/$2.pem" \
    "${CERT[@]}" --user viewer --password-file "$WORK/tls/$3" >"$WORK/$1.out" 2>"$WORK/$1.log" &
  PIDS+=($!)
  wait_for 10 grep -q 'listening on http://' "$WORK/$1.out" || fail "viewer $1 did not start"
  sed -n 's/^fleet: listening on \(http:[^ ]*\)$/\1/p' "$WORK/$1.out"
}
held_by() { curl -sf --max-time 5 "${1}api/devices" | python3 -c 'import json,sys; print(",".join(x["name"] for x in json.load(sys.stdin)["devices"]))'; }
TLS_URL=$(start_viewer tls-right ca right)
tls_sees() { [ "$(held_by "$TLS_URL")" = tls-dev ]; }
wait_for 15 tls_sees || fail "the TLS viewer does not show tls-dev: $(cat "$WORK/tls-right.log")"
WRONG_URL=$(start_viewer tls-wrong ca wrong)
OTHER_URL=$(start_viewer tls-other other-ca right)
wait_for 15 grep -q "refused the connection" "$WORK/tls-wrong.log" ||
  fail "a wrong password was not reported: $(cat "$WORK/tls-wrong.log")"
wait_for 15 grep -q "TLS error" "$WORK/tls-other.log" ||
  fail "a wrong CA was not reported: $(cat "$WORK/tls-other.log")"
[ -z "$(held_by "$WRONG_URL")" ] && [ -z "$(held_by "$OTHER_URL")" ] ||
  fail "a viewer without valid credentials shows devices"
echo "fleetview: TLS with client certificate and password: read; wrong password and wrong CA refused and reported"

# The viewer stops on SIGTERM within 5 s, with an event stream still open, and exits 0
# (under the sanitizers that includes finding no leak).
kill -TERM "$FLEET"
stop_end=$(( $(date +%s) + 5 ))
while kill -0 "$FLEET" 2>/dev/null && [ "$(date +%s)" -le "$stop_end" ]; do sleep 0.1; done
kill -0 "$FLEET" 2>/dev/null && fail "coopkit fleet did not stop within 5 s of SIGTERM"
fleet_rc=0
wait "$FLEET" || fleet_rc=$?
[ "$fleet_rc" = 0 ] || fail "coopkit fleet exited with $fleet_rc"
echo "fleetview: viewer stopped cleanly on SIGTERM with a stream open"

echo "fleetview: artefacts in $ART (dom-*.html, fleet-page*.png)"
echo "fleetview: PASS"
