#!/usr/bin/env bash
# The fleet view end to end: a broker on a free loopback port, heartbeats of 50 devices
# every second, `coopkit fleet` on a free port; then /api/devices (every device, its
# counts), /metrics (promtool), the page in headless chromium (every device name, live
# data through the event stream, no markup from a device), one device killed turning
# stale within 3 intervals + 2 s, the delay from a heartbeat to its event, the viewer
# with its broker stopped and started again, 200 open pages and a scrape, and the
# viewer as a service (readiness, watchdog, SIGHUP), and its last hour kept across a
# restart.
#
#   fleetview_test.sh COOPKIT_TOOL FAKE_DEVICES ARTEFACT_DIR
#
# Exits 77 (skipped) naming what is missing when mosquitto, curl, python3, promtool or
# chromium is not installed (1 instead with FLEETVIEW_REQUIRE=1, as CI runs it). The
# page's screenshots (viewer-*.png, those in docs/ come from here) and DOM dumps stay in
# ARTEFACT_DIR.
# FLEETVIEW_KEEP=1 keeps the work directory.
set -euo pipefail

HERE=$(dirname "$(realpath "$0")")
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

WORK=$(mktemp -d "${TMPDIR:-/tmp}/coopkit-fleetview.XXXXXX")
mkdir -p "$ART"
rm -f "$ART"/viewer-*.png "$ART"/dom-*.html
# Every process the test starts goes through run_bg, in this shell (never in a $(...)
# or a pipeline, whose PIDS+= would be lost with the subshell): it is killed by the
# clean-up on every exit, and by the kernel if this shell is killed outright (a
# time-out's SIGKILL), through its parent-death signal.
PIDS=()
BG_PID=
run_bg() {  # OUT ERR COMMAND...: starts COMMAND in the background; its pid in BG_PID
  local out=$1 err=$2
  shift 2
  setpriv --pdeathsig KILL "$@" >"$out" 2>"$err" </dev/null &
  BG_PID=$!
  PIDS+=("$BG_PID")
}
cleanup() {
  local rc=$? pid left=()
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Only a child of this shell counts: a PID reaped earlier (a process the test killed
  # and waited for) may belong to another process by now on a busy machine.
  for pid in "${PIDS[@]}"; do
    [ "$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" = "$$" ] && left+=("$pid")
  done
  if [ "${FLEETVIEW_KEEP:-0}" = 1 ]; then echo "fleetview: work kept in $WORK"; else rm -rf "$WORK"; fi
  if [ "${#left[@]}" -gt 0 ]; then
    echo "fleetview: FAIL: processes left running: ${left[*]}"
    exit 1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
  # The reason and where the help is, as the other commands print them.
  [ "$(wc -l <"$WORK/usage.out")" = 2 ] && grep -qx "see 'coopkit fleet --help'" "$WORK/usage.out" ||
    fail "coopkit fleet $*: wanted two lines, got $(wc -l <"$WORK/usage.out"): $(head -3 "$WORK/usage.out")"
}
usage_case "--broker HOST:PORT is required"
usage_case "--broker: expected" --broker nohost
usage_case "--listen: expected" --broker 127.0.0.1:1 --listen localhost:80
usage_case "--stale-after" --broker 127.0.0.1:1 --stale-after 0
usage_case "--max-devices" --broker 127.0.0.1:1 --max-devices 2000000
usage_case "--prefix" --broker 127.0.0.1:1 --prefix "a/+"
usage_case "go together" --broker 127.0.0.1:1 --user u
usage_case "unknown option" --broker 127.0.0.1:1 --bogus
usage_case "--max-pages" --broker 127.0.0.1:1 --max-pages 0
# A file it cannot use is a setting to mend: exit 2 (its unit does not restart on 2),
# naming the file.
printf 'north up\n' >"$WORK/not-history"
while IFS='|' read -r what want args; do
  rc=0
  # shellcheck disable=SC2086
  "$TOOL" fleet --broker 127.0.0.1:1 --listen 127.0.0.1:0 $args >"$WORK/file.out" 2>&1 || rc=$?
  [ "$rc" = 2 ] && grep -q -- "$want" "$WORK/file.out" ||
    fail "coopkit fleet with $what: exit $rc, wanted 2 and '$want': $(head -2 "$WORK/file.out")"
done <<CASES
a file that is not a history|$WORK/not-history: not a history file|--history $WORK/not-history
a missing password file|$WORK/absent: No such file|--user u --password-file $WORK/absent
a missing CA file|TLS files refused|--cafile $WORK/absent
CASES
"$TOOL" fleet --help | grep -q "100000" || fail "--help does not state the device bound"
# Off loopback it warns that nothing is authenticated.
run_bg "$WORK/open.out" "$WORK/open.log" "$TOOL" fleet --broker 127.0.0.1:1 --listen 0.0.0.0:0
OPEN=$BG_PID
wait_for 10 grep -q "no authentication" "$WORK/open.log" || fail "no warning when listening off loopback"
kill -TERM "$OPEN"
echo "fleetview: command line: usage errors and unusable files refused with exit 2, bound in --help, warning off loopback"

INTERVAL=1
MQTT_PORT=$(free_port)
cat >"$WORK/mosquitto.conf" <<EOF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
EOF
# The viewer starts first: it must keep trying until the broker is there.
run_bg "$WORK/fleet.out" "$WORK/fleet.err" "$TOOL" fleet --broker "127.0.0.1:$MQTT_PORT" \
  --listen 127.0.0.1:0 --history "$WORK/history"
FLEET=$BG_PID
wait_for 10 grep -q 'listening on http://' "$WORK/fleet.out" || fail "coopkit fleet did not start"
URL=$(sed -n 's/^fleet: listening on \(http:[^ ]*\)$/\1/p' "$WORK/fleet.out")
run_bg "$WORK/mosquitto.out" "$WORK/mosquitto.err" mosquitto -c "$WORK/mosquitto.conf"
BROKER=$BG_PID
wait_for 10 port_open "$MQTT_PORT" || fail "the broker did not listen on $MQTT_PORT"

# 47 devices plus one whose strings carry markup, all in one publisher; dev-47 in a
# publisher of its own (killed later: stale); dev-48 has said offline (down).
run_bg "$WORK/fake.out" "$WORK/fake.err" \
  "$FAKE" --broker "127.0.0.1:$MQTT_PORT" --devices 47 --interval $INTERVAL --hostile
run_bg "$WORK/victim.out" "$WORK/victim.err" \
  "$FAKE" --broker "127.0.0.1:$MQTT_PORT" --devices 1 --first 47 --interval $INTERVAL
VICTIM=$BG_PID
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
[ "$(grep -c '^coopkit_device_state{.*,state="up"}' "$WORK/metrics.txt")" = 50 ] || fail "/metrics lacks devices"
grep -q '^coopkit_fleet_devices{prefix="coopkit",state="down"} 1$' "$WORK/metrics.txt" ||
  fail "/metrics: no fleet gauge of down devices"
grep -q '^coopkit_device_outbox_messages{device="dev-6",prefix="coopkit"} 6$' "$WORK/metrics.txt" ||
  fail "/metrics: dev-6's outbox is not 6"
grep -q '^coopkit_fleet_broker_connected{prefix="coopkit"} 1$' "$WORK/metrics.txt" ||
  fail "/metrics: the viewer's link is not shown connected"
grep -q '^coopkit_fleet_build_info{version="[0-9][^"]*"} 1$' "$WORK/metrics.txt" ||
  fail "/metrics: no coopkit_fleet_build_info"
echo "fleetview: /metrics: accepted by promtool, $(grep -vc '^#' "$WORK/metrics.txt") samples"

# The history's first sample, taken once the viewer has read for a moment.
history_has() {  # URL FILE: at least one sample, taken while reading
  curl -sf --max-time 5 "${1}api/history" -o "$2" &&
    python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["samples"]; sys.exit(0 if s and s[0][6] else 1)' "$2"
}
wait_for 15 history_has "$URL" "$WORK/history-1.json" || fail "no history sample: $(cat "$WORK/history-1.json")"

CHROME_ARGS=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
             --disable-component-update --disable-sync --disable-extensions --mute-audio
             --user-data-dir="$WORK/chrome-profile")
[ "$(id -u)" -ne 0 ] || CHROME_ARGS+=(--no-sandbox)
# The page as a browser shows it. Its event stream never ends, so the browser is not
# asked to wait for the network to go idle (it would not), nor to dump the page at its
# load event (which races the first event): page_dump.py drives it over its DevTools
# pipe and takes the page once a condition holds in it, within a bound.
# chromium runs under timeout and the parent-death signal, like everything started here.
chromium_run() { setpriv --pdeathsig KILL timeout 60 "$CHROMIUM" "${CHROME_ARGS[@]}" "$@"; }
# dump_dom FILE WIDTH FRAGMENT CONDITION: the page once the JavaScript CONDITION is true
# (at most 30 s); fails, with the page as it was in FILE, when it does not come true.
dump_dom() {
  setpriv --pdeathsig KILL timeout 60 python3 "$HERE/page_dump.py" "$CHROMIUM" "$2" "$URL$3" "$4" 30 \
    "${CHROME_ARGS[@]}" >"$1" 2>>"$WORK/chromium.err"
}
# What the page draws from its first event on: the event arrived, every device is a row.
FIRST_EVENT='document.body.dataset.events >= 1 && document.body.dataset.devices === "50"'
screenshot() {  # FILE [WIDTH]
  chromium_run --hide-scrollbars --window-size="${2:-1440},900" --screenshot="$1" "$URL" \
    >/dev/null 2>>"$WORK/chromium.err"
}
# page_ok FILE up|stale: the page once dev-47 is shown so, checked whole.
page_ok() {
  dump_dom "$1" 1280 "" "$FIRST_EVENT && document.querySelector('tr[data-device=\"dev-47\"]').dataset.state === '$2'" ||
    { echo "the page did not show dev-47 $2 within 30 s: $(tail -1 "$WORK/chromium.err")"; return 1; }
  check_dom "$1" "$2" 2>"$WORK/check_dom.err" || { cat "$WORK/check_dom.err"; return 1; }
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
tr = {m.group(1): m.group(0) for m in re.finditer(r'<tr[^>]*data-device="([^"]+)".*?</tr>', dom)}
# The down reason is text on the row, not only a tooltip.
assert '<span class="reason">lost</span>' in tr["dev-48"], tr["dev-48"]
# Rates only while up: the down (and the stale) device shows none, an up one does.
quiet = ["dev-48"] + (["dev-47"] if stale_wanted else [])
for name in quiet:
    assert tr[name].count('class="rate empty"') == 2 and "<svg" not in tr[name], tr[name]
assert re.search(r'class="rate"[^>]*>\d', tr["dev-0"]) and "<svg" in tr["dev-0"], tr["dev-0"]
# Version and uptime columns.
assert '>0.1.0</td>' in tr["dev-0"], tr["dev-0"]
assert re.search(r'class="uptime"[^>]*>\d+ (s|min)</td>', tr["dev-0"]), tr["dev-0"]
assert 'data-layout="table"' in dom, "wide layout"
# The last hour drawn from the history that came first on the stream.
assert re.search(r'<body[^>]*data-history="[1-9]', dom), "no history drawn"
assert re.search(r'<svg id="history-bars"[^>]*>.*?<rect[^>]*class="up"', dom), "no history bar"
EOF
}
page_ok "$ART/dom-live.html" up || fail "the page (dom-live.html) is not right"
screenshot "$ART/viewer-wide.png" || fail "no screenshot"
# The view is in the address: opened with a filter and a sort, the page shows that.
view_ok() {
  dump_dom "$WORK/dom-view.html" 1280 "#q=dev-4&sort=name&dir=desc" \
    'document.body.dataset.events >= 1 && document.querySelectorAll("tr[data-device]").length === 10' &&
    python3 - "$WORK/dom-view.html" <<'EOF'
import re, sys
dom = open(sys.argv[1]).read()
assert re.search(r'<body[^>]*data-events="[1-9]', dom), "no event yet"
names = re.findall(r'<tr[^>]*data-device="([^"]+)"', dom)
want = ["dev-4%d" % i for i in range(8, -1, -1)] + ["dev-4"]
assert names == want, names
assert re.search(r'<th[^>]*data-key="name"[^>]*aria-sort="descending"', dom), "sort not shown"
EOF
}
wait_for 30 view_ok || fail "a view given in the address (#q=dev-4&sort=name&dir=desc) is not shown"
# At phone width one card per device (the layout the page chose), every device there.
phone_ok() {
  dump_dom "$ART/dom-phone.html" 400 "" "$FIRST_EVENT" && grep -q 'data-layout="cards"' "$ART/dom-phone.html" &&
    [ "$(grep -o 'data-device="' "$ART/dom-phone.html" | wc -l)" = 50 ]
}
wait_for 30 phone_ok || fail "at 400 px the page does not show cards for the 50 devices"
screenshot "$ART/viewer-phone.png" 400 || fail "no screenshot"
echo "fleetview: page in chromium: 50 rows, live data, device strings shown as text, down reason, rates only while up, version and uptime, view in the address, cards at 400 px"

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
screenshot "$ART/viewer-stale.png" || fail "no screenshot"

# Update delay: heartbeat published -> its event read from /events (one process reads
# the stream and stamps each line as it arrives; it gives up after 60 s).
run_bg "$WORK/events.log" "$WORK/events.err" python3 -u -c '
import sys, time, urllib.request
with urllib.request.urlopen(sys.argv[1] + "events", timeout=60) as r:
    end = time.time() + 60
    for line in r:
        print("%.6f %s" % (time.time(), line.decode().rstrip("\n")))
        if time.time() > end:
            break
' "$URL"
EVENTS=$BG_PID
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
# The page closed gives its stream back (found at the stream's next write).
kill -TERM "$EVENTS"
# (Read into a file first: a grep -q that stops reading early would end curl with
# SIGPIPE, which pipefail counts as a failure.)
no_streams() {
  curl -sf --max-time 5 "${URL}metrics" -o "$WORK/streams-0.txt" &&
    grep -q '^coopkit_fleet_page_streams{prefix="coopkit"} 0$' "$WORK/streams-0.txt"
}
wait_for 20 no_streams || fail "a closed page's stream is still counted open"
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
    run_bg "$WORK/bridge-$b.out" "$WORK/bridge-$b.err" \
      env -C "$WORK/bridges" "$BRIDGE_TOOL" bridge --config "br-$b.xml"
    BRIDGE_PIDS+=("$BG_PID")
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

# The viewer loses its broker (stopped): it says so on the page and in /metrics, and
# the devices it last heard up stay up (their silence is the viewer's); no whole-fleet
# "stale". Past their stale time on the viewer's own clock nothing has turned, then the
# broker comes back on the same port and the viewer follows it within seconds.
FAKES='["dev-%d" % i for i in range(47)] + ["hostile"]'
fakes_up() {  # FILE: every fake device (still publishing) is up in that listing
  python3 -c 'import json,sys; m={x["name"]:x["state"] for x in json.load(open(sys.argv[1]))["devices"]}; bad=[n for n in '"$FAKES"' if m.get(n)!="up"]; sys.exit(1 if bad else 0)' "$1"
}
all_fakes_up() { curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/before-loss.json" && fakes_up "$WORK/before-loss.json"; }
wait_for 15 all_fakes_up || fail "the fake devices are not all up before the broker stops"
kill -TERM "$BROKER"
wait "$BROKER" 2>/dev/null || true
link_lost() {
  curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/lost.json" &&
    python3 -c 'import json,sys; l=json.load(open(sys.argv[1]))["link"]; sys.exit(0 if not l["connected"] and l["lastError"] else 1)' "$WORK/lost.json"
}
wait_for 10 link_lost || fail "the viewer does not say it lost its broker: $(head -c 300 "$WORK/lost.json")"
lost_at=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["link"]["since"])' "$WORK/lost.json")
past_stale_time() {  # the viewer's clock is past 3 intervals + 2 s after the loss
  curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/blind.json" &&
    python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["now"] > int(sys.argv[2]) else 1)' \
      "$WORK/blind.json" $(( lost_at + (3 * INTERVAL + 2) * 1000 ))
}
wait_for 30 past_stale_time || fail "the viewer's clock did not move on"
# Every fake device heard within its stale time before the loss is still up: its
# silence since is the viewer's. (One silent past its stale time already before the
# loss, as a publisher held up on a loaded machine can be, is stale by its own
# silence, heard while the viewer read.)
held_up=$(python3 - "$WORK/blind.json" "$lost_at" 2>&1 <<EOF
import json, sys
d, lost = json.load(open(sys.argv[1])), int(sys.argv[2])
fakes = $FAKES
due = [x for x in d["devices"] if x["name"] in fakes and
       x["lastHeard"] + d["staleAfterIntervals"] * x["interval"] * 1000 > lost]
bad = [(x["name"], x["state"], x["lastHeard"]) for x in due if x["state"] != "up"]
assert len(due) >= len(fakes) // 2 and not bad, ("lost at", lost, "heard", len(due), "not up", bad)
print(len(due))
EOF
) || fail "devices turned stale because the viewer lost its broker: $held_up"
curl -sf --max-time 5 "${URL}metrics" -o "$WORK/blind-metrics.txt" || fail "no /metrics without the broker"
grep -q '^coopkit_fleet_broker_connected{prefix="coopkit"} 0$' "$WORK/blind-metrics.txt" ||
  fail "/metrics does not say the viewer is not connected"
up_gauge=$(sed -n 's/^coopkit_fleet_devices{prefix="coopkit",state="up"} \([0-9]*\)$/\1/p' "$WORK/blind-metrics.txt")
[ "${up_gauge:-0}" -ge "$held_up" ] ||
  fail "/metrics reports a fleet outage while only the viewer's link is down (up: ${up_gauge:-none})"
lost_page() {
  dump_dom "$1" 1280 "" 'document.body.dataset.link === "lost"' &&
    grep -q 'viewer not connected to the broker' "$1"
}
wait_for 20 lost_page "$ART/dom-broker-lost.html" || fail "the page does not say the viewer lost its broker"
screenshot "$ART/viewer-broker-lost.png" || fail "no screenshot"
run_bg "$WORK/mosquitto-2.out" "$WORK/mosquitto-2.err" mosquitto -c "$WORK/mosquitto.conf"
BROKER=$BG_PID
back_start=$(date +%s%N)
wait_for 10 port_open "$MQTT_PORT" || fail "the broker did not listen again on $MQTT_PORT"
link_back() {
  curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/back.json" &&
    python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["link"]["connected"] else 1)' "$WORK/back.json"
}
wait_for 15 link_back || fail "the viewer did not connect to its broker again: $(tail -3 "$WORK/fleet.err")"
back_ms=$(( ($(date +%s%N) - back_start) / 1000000 ))
# The retry wait is 2 s at most; with a loaded machine's slack, 6 s.
[ "$back_ms" -le 6000 ] || fail "the viewer took ${back_ms} ms to follow its broker back"
fakes_back() { curl -sf --max-time 5 "${URL}api/devices" -o "$WORK/back.json" && fakes_up "$WORK/back.json"; }
wait_for 15 fakes_back || fail "the devices are not up again after the broker came back"
grep -q 'connected, reading coopkit/+/\$state (after .* s not reading)' "$WORK/fleet.err" ||
  fail "the reconnection was not reported: $(tail -3 "$WORK/fleet.err")"
echo "fleetview: broker stopped: page and /metrics say so, no device turned stale; back: read again after ${back_ms} ms"

# 200 page streams open at once (one process holds them, reading each): the bounded
# number is served, the others refused with 503, and the page, /metrics and
# /api/devices answer meanwhile, with the viewer's memory bounded.
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
rss_before=$(rss_kib "$FLEET")
HTTP_PORT=${URL#http://127.0.0.1:}
HTTP_PORT=${HTTP_PORT%/}
run_bg "$WORK/streams.out" "$WORK/streams.err" python3 -u "$HERE/fleetview_streams.py" "$HTTP_PORT" 200
STREAMS=$BG_PID
wait_for 60 grep -q '^codes' "$WORK/streams.out" || fail "the 200 streams were not all answered: $(cat "$WORK/streams.err")"
grep -qx 'codes 200 503 200=32 503=168' "$WORK/streams.out" ||
  fail "wanted 32 streams served and 168 refused: $(cat "$WORK/streams.out")"
for path in "" metrics api/devices; do
  code=$(curl -s --max-time 5 -o "$WORK/scrape.out" -w '%{http_code}' "${URL}$path") || code=none
  [ "$code" = 200 ] || fail "GET /$path answered $code with 200 streams open"
done
curl -sf --max-time 5 "${URL}metrics" -o "$WORK/streams-metrics.txt" || fail "no /metrics with 200 streams open"
grep -q '^coopkit_fleet_page_streams{prefix="coopkit"} 32$' "$WORK/streams-metrics.txt" ||
  fail "/metrics does not count the open streams: $(grep page_streams "$WORK/streams-metrics.txt")"
rss_during=$(rss_kib "$FLEET")
# Each stream: a thread with a small stack and one listing of 50 devices, under 8 MiB
# for the 32. A sanitizer's runtime gives each thread much more of its own (ThreadSanitizer:
# 100-120 MiB for the 32), so the bound there is wider; the refused 168 holding a
# thread each would still pass it by far.
rss_bound_mib=40
grep -qa -e __asan_init -e __tsan_init "$TOOL" && rss_bound_mib=256
[ $(( rss_during - rss_before )) -le $(( rss_bound_mib * 1024 )) ] ||
  fail "the viewer grew by $(( (rss_during - rss_before) / 1024 )) MiB with 32 streams open (bound ${rss_bound_mib} MiB)"
kill -TERM "$STREAMS"
echo "fleetview: 200 streams: 32 served, 168 refused (503); /, /metrics, /api/devices answered; RSS ${rss_before} -> ${rss_during} KiB"

# As a service: readiness once it serves, status lines, watchdog pings while its broker
# thread turns, SIGHUP noted and survived, STOPPING=1 and exit 0 on SIGTERM.
run_bg "$WORK/notify.out" "$WORK/notify.err" python3 -u "$HERE/fleetview_notify.py" "$WORK/notify.sock"
wait_for 10 test -S "$WORK/notify.sock" || fail "the notification socket was not made"
run_bg "$WORK/svc.out" "$WORK/svc.err" env NOTIFY_SOCKET="$WORK/notify.sock" WATCHDOG_USEC=1000000 \
  "$TOOL" fleet --broker "127.0.0.1:$MQTT_PORT" --listen 127.0.0.1:0
SVC=$BG_PID
wait_for 10 grep -q '^READY=1|STATUS=serving http://127.0.0.1:' "$WORK/notify.out" ||
  fail "no READY=1 from the viewer: $(cat "$WORK/notify.out")"
wait_for 15 grep -q "^STATUS=reading 127.0.0.1:$MQTT_PORT; [0-9]* devices" "$WORK/notify.out" ||
  fail "no status line saying it reads: $(tail -3 "$WORK/notify.out")"
watchdogs() { grep -c '^WATCHDOG=1$' "$WORK/notify.out" || true; }
pings_reach() { [ "$(watchdogs)" -ge "$1" ]; }  # counted anew on each try
wait_for 10 pings_reach 3 || fail "no watchdog pings: $(cat "$WORK/notify.out")"
kill -HUP "$SVC"
wait_for 5 grep -q 'SIGHUP: nothing to reload' "$WORK/svc.err" || fail "SIGHUP was not noted"
pings_after_hup=$(watchdogs)
wait_for 10 pings_reach $(( pings_after_hup + 2 )) || fail "no watchdog pings after SIGHUP"
kill -0 "$SVC" 2>/dev/null || fail "SIGHUP ended the viewer"
kill -TERM "$SVC"
svc_rc=0
wait "$SVC" || svc_rc=$?
[ "$svc_rc" = 0 ] || fail "the viewer as a service exited with $svc_rc on SIGTERM"
wait_for 5 grep -q '^STOPPING=1$' "$WORK/notify.out" || fail "no STOPPING=1"
echo "fleetview: as a service: READY=1, status, $(watchdogs) watchdog pings, SIGHUP survived, STOPPING=1, exit 0"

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
run_bg "$WORK/tls-broker.out" "$WORK/tls-broker.err" mosquitto -c "$WORK/tls.conf"
wait_for 10 port_open "$TLS_PORT" || fail "the TLS broker did not listen"
CERT=(--cert "$WORK/tls/client.pem" --key "$WORK/tls/client.key")
mosquitto_pub -h 127.0.0.1 -p "$TLS_PORT" --cafile "$WORK/tls/ca.pem" "${CERT[@]}" -u viewer \
  -P right-secret -V mqttv5 -q 1 -r -t 'coopkit/tls-dev/$state' \
  -m '{"v":1,"state":"online","interval":10}' || fail "could not publish through TLS"
# start_viewer NAME ARGS...: a viewer with those options; its URL in VIEWER_URL. Not
# run in a $(...), so that its pid stays in PIDS.
VIEWER_URL=
start_viewer() {
  local name=$1
  shift
  run_bg "$WORK/$name.out" "$WORK/$name.log" "$TOOL" fleet --listen 127.0.0.1:0 "$@"
  wait_for 10 grep -q 'listening on http://' "$WORK/$name.out" || fail "viewer $name did not start"
  VIEWER_URL=$(sed -n 's/^fleet: listening on \(http:[^ ]*\)$/\1/p' "$WORK/$name.out")
}
tls_viewer() {  # NAME CA PASSWORD_FILE
  start_viewer "$1" --broker "127.0.0.1:$TLS_PORT" --cafile "$WORK/tls/$2.pem" "${CERT[@]}" \
    --user viewer --password-file "$WORK/tls/$3"
}
held_by() { curl -sf --max-time 5 "${1}api/devices" | python3 -c 'import json,sys; print(",".join(x["name"] for x in json.load(sys.stdin)["devices"]))'; }
tls_viewer tls-right ca right
TLS_URL=$VIEWER_URL
tls_sees() { [ "$(held_by "$TLS_URL")" = tls-dev ]; }
wait_for 15 tls_sees || fail "the TLS viewer does not show tls-dev: $(cat "$WORK/tls-right.log")"
tls_viewer tls-wrong ca wrong
WRONG_URL=$VIEWER_URL
tls_viewer tls-other other-ca right
OTHER_URL=$VIEWER_URL
wait_for 15 grep -q "refused the connection" "$WORK/tls-wrong.log" ||
  fail "a wrong password was not reported: $(cat "$WORK/tls-wrong.log")"
wait_for 15 grep -q "TLS error" "$WORK/tls-other.log" ||
  fail "a wrong CA was not reported: $(cat "$WORK/tls-other.log")"
[ -z "$(held_by "$WRONG_URL")" ] && [ -z "$(held_by "$OTHER_URL")" ] ||
  fail "a viewer without valid credentials shows devices"
# The refusal is the viewer's link state too, not only a log line.
link_error_is() {  # URL TEXT: the link is down and its last error holds TEXT
  curl -sf --max-time 5 "${1}api/devices" |
    python3 -c 'import json,sys; l=json.load(sys.stdin)["link"]; sys.exit(0 if not l["connected"] and sys.argv[1] in l["lastError"] else 1)' "$2"
}
wait_for 10 link_error_is "$WRONG_URL" "refused the connection" ||
  fail "a wrong password is not the link's last error"
echo "fleetview: TLS with client certificate and password: read; wrong password and wrong CA refused and reported"

# A broker host that is off drops connection attempts without a word (here: a listener
# whose queue is full, so the kernel drops the attempts): the viewer says so within
# seconds, and as a service its watchdog pings go on, since its broker thread turns,
# so it is not restarted for a broker it cannot reach.
run_bg "$WORK/blackhole.out" "$WORK/blackhole.err" python3 -u -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
fill = []
for _ in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(s.getsockname())
    except BlockingIOError: pass
    fill.append(c)
print(s.getsockname()[1])
time.sleep(120)
'
wait_for 10 grep -q '^[0-9]' "$WORK/blackhole.out" || fail "the silent listener did not start"
HOLE_PORT=$(head -1 "$WORK/blackhole.out")
run_bg "$WORK/notify-2.out" "$WORK/notify-2.err" python3 -u "$HERE/fleetview_notify.py" "$WORK/notify-2.sock"
wait_for 10 test -S "$WORK/notify-2.sock" || fail "the second notification socket was not made"
run_bg "$WORK/hole.out" "$WORK/hole.log" env NOTIFY_SOCKET="$WORK/notify-2.sock" WATCHDOG_USEC=1000000 \
  "$TOOL" fleet --broker "127.0.0.1:$HOLE_PORT" --listen 127.0.0.1:0
hole_start=$(date +%s)
wait_for 10 grep -q 'listening on http://' "$WORK/hole.out" || fail "the viewer of a silent broker did not start"
HOLE_URL=$(sed -n 's/^fleet: listening on \(http:[^ ]*\)$/\1/p' "$WORK/hole.out")
wait_for 15 link_error_is "$HOLE_URL" "no answer within 5 s" ||
  fail "a broker that does not answer is not the link's error: $(curl -s "${HOLE_URL}api/devices" | head -c 300)"
hole_pings() { grep -c '^WATCHDOG=1$' "$WORK/notify-2.out" || true; }
# Past the 10 s a stuck broker thread is given, the pings still come.
while [ "$(date +%s)" -lt $(( hole_start + 12 )) ]; do sleep 0.5; done
pings_then=$(hole_pings)
hole_pings_reach() { [ "$(hole_pings)" -ge $(( pings_then + 4 )) ]; }
wait_for 10 hole_pings_reach || fail "the watchdog pings stopped while the broker did not answer ($(hole_pings))"
echo "fleetview: a broker that drops connection attempts: 'no answer within 5 s' shown, watchdog pings go on ($(hole_pings))"

# A broker that lets the viewer in but refuses its subscription (the dynamic security
# plugin, whose default denies subscribing): an error, reported and shown, not an
# empty fleet that looks fine.
DYNSEC=$(ls /usr/lib/*/mosquitto_dynamic_security.so 2>/dev/null | head -1 || true)
if [ -n "$DYNSEC" ] && command -v mosquitto_ctrl >/dev/null; then
  mosquitto_ctrl dynsec init "$WORK/dynsec.json" blind blind-secret >"$WORK/dynsec.log" 2>&1 ||
    fail "mosquitto_ctrl dynsec init failed: $(cat "$WORK/dynsec.log")"
  # Its one client may administer the plugin and nothing else: no subscription to '#'.
  python3 - "$WORK/dynsec.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
for role in d["roles"]:
    role["acls"] = [a for a in role["acls"] if a["topic"].startswith("$CONTROL/")]
json.dump(d, open(sys.argv[1], "w"))
PY
  DYN_PORT=$(free_port)
  printf 'listener %s 127.0.0.1\nplugin %s\nplugin_opt_config_file %s\n' "$DYN_PORT" "$DYNSEC" \
    "$WORK/dynsec.json" >"$WORK/dynsec.conf"
  [ "$(id -u)" -ne 0 ] || echo "user root" >>"$WORK/dynsec.conf"
  run_bg "$WORK/dynsec-broker.out" "$WORK/dynsec-broker.err" mosquitto -c "$WORK/dynsec.conf"
  wait_for 10 port_open "$DYN_PORT" || fail "the broker with dynamic security did not listen"
  printf 'blind-secret\n' >"$WORK/blind.pw"
  start_viewer blind --broker "127.0.0.1:$DYN_PORT" --user blind --password-file "$WORK/blind.pw"
  BLIND_URL=$VIEWER_URL
  wait_for 15 grep -q "refused the subscription to coopkit/+/\$state: Not authorized" "$WORK/blind.log" ||
    fail "a refused subscription was not reported: $(cat "$WORK/blind.log")"
  wait_for 10 link_error_is "$BLIND_URL" "refused the subscription" ||
    fail "a refused subscription is not the link's state: $(curl -s "${BLIND_URL}api/devices" | head -c 300)"
  curl -sf --max-time 5 "${BLIND_URL}metrics" -o "$WORK/blind-sub.txt" || fail "no /metrics from the viewer refused its subscription"
  grep -q '^coopkit_fleet_broker_connected{prefix="coopkit"} 0$' "$WORK/blind-sub.txt" ||
    fail "a refused subscription shows as connected in /metrics: $(grep broker_ "$WORK/blind-sub.txt")"
  echo "fleetview: refused subscription (SUBACK Not authorized) reported, shown as not connected"
elif [ "${FLEETVIEW_REQUIRE:-0}" = 1 ]; then
  fail "mosquitto's dynamic security plugin or mosquitto_ctrl is missing (FLEETVIEW_REQUIRE=1)"
else
  echo "fleetview: refused subscription: skipped (no mosquitto_dynamic_security.so or mosquitto_ctrl)"
fi

# The viewer stops on SIGTERM within 5 s, with an event stream still open, and exits 0
# (under the sanitizers that includes finding no leak).
curl -sf --max-time 5 "${URL}api/history" -o "$WORK/history-before.json" || fail "no /api/history"
kill -TERM "$FLEET"
stop_end=$(( $(date +%s) + 5 ))
while kill -0 "$FLEET" 2>/dev/null && [ "$(date +%s)" -le "$stop_end" ]; do sleep 0.1; done
kill -0 "$FLEET" 2>/dev/null && fail "coopkit fleet did not stop within 5 s of SIGTERM"
fleet_rc=0
wait "$FLEET" || fleet_rc=$?
[ "$fleet_rc" = 0 ] || fail "coopkit fleet exited with $fleet_rc"
echo "fleetview: viewer stopped cleanly on SIGTERM with a stream open"
# Started again on its history file (with no broker to read: it takes no sample of its
# own for a minute), it serves the samples the first one kept.
start_viewer again --broker 127.0.0.1:1 --history "$WORK/history"
curl -sf --max-time 5 "${VIEWER_URL}api/history" -o "$WORK/history-after.json" || fail "no /api/history after the restart"
python3 - "$WORK/history-before.json" "$WORK/history-after.json" <<'EOF' || fail "the history did not survive the restart"
import json, sys
before, after = (json.load(open(f))["samples"] for f in sys.argv[1:])
# The first viewer may have taken one more sample between the fetch and its stop.
assert before and after[:len(before)] == before and len(after) <= len(before) + 1, (before, after)
print("fleetview: history: %d sample(s) kept across a restart" % len(after))
EOF

echo "fleetview: artefacts in $ART (dom-*.html, viewer-*.png)"
echo "fleetview: PASS"
