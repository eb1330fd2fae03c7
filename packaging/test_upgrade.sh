#!/bin/bash
# Usage: packaging/test_upgrade.sh NATIVE_DIR   (as root, from the source tree)
# The tools package carries its services through an install, an upgrade and a removal:
# installed, systemd is told to read the units again and nothing is started; with a
# bridge and a hub instance running and another bridge instance stopped, an upgrade to
# the same package with a higher version (repacked with dpkg-deb) restarts the running
# instances on the newly installed program and starts no other; a removal stops them.
# The machine does not boot systemd: the test runs in a mount namespace of its own with
# /run/systemd/system made there (what the maintainer scripts look for) and a stand-in
# systemctl (packaging/fake_systemctl.sh) first on PATH, behind the real
# deb-systemd-invoke. Everything installed, started or written is removed on exit, also
# when a step fails.
set -euo pipefail
if [ -z "${COOPKIT_UPGRADE_NS:-}" ]; then
  # The /run mounted below is this namespace's alone; the machine's stays as it was.
  COOPKIT_UPGRADE_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
native=$1
[ "$(id -u)" = 0 ] || { echo "test_upgrade: installing the packages needs root" >&2; exit 1; }
version=$(sed -n 's/^project(coopkit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
sover=${version%%.*}
arch=$(dpkg --print-architecture)
all=(coopkit-tools "libcoopkit$sover" libcoopkit-dev "libcoopkit-bridge$sover" libcoopkit-bridge-dev)
work=$(mktemp -d)
export FAKE_SYSTEMD_STATE=$work/systemd
mkdir -p "$work/bin" "$FAKE_SYSTEMD_STATE"
install -m 0755 packaging/fake_systemctl.sh "$work/bin/systemctl"
export PATH="$work/bin:$PATH"
configs=(/etc/coopkit/bridge/ckup-a.xml /etc/coopkit/bridge/ckup-b.xml)

purge() {
  local installed=()
  for pkg in "${all[@]}"; do
    dpkg-query -W "$pkg:$arch" > /dev/null 2>&1 && installed+=("$pkg:$arch")
  done
  [ "${#installed[@]}" -eq 0 ] || dpkg --purge "${installed[@]}" > /dev/null
}
cleanup() {
  local pidfile
  for pidfile in "$FAKE_SYSTEMD_STATE"/*.pid; do
    if [ -e "$pidfile" ]; then kill -KILL "$(cat "$pidfile")" 2> /dev/null || true; fi
  done
  rm -f "${configs[@]}"
  purge || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test_upgrade: $*" >&2
  for log in "$FAKE_SYSTEMD_STATE"/*.log; do
    [ -e "$log" ] && { echo "== $log" >&2; tail -n 5 "$log" >&2; }
  done
  exit 1
}
purge
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system

pid_of() { cat "$FAKE_SYSTEMD_STATE/$1.pid" 2> /dev/null || true; }
alive() { [ -n "$1" ] && [ -r "/proc/$1/stat" ] && [ "$(cut -d ' ' -f 3 "/proc/$1/stat")" != Z ]; }
answers() {  # answers PORT: a TCP connection to 127.0.0.1:PORT is taken, within 10 s
  local tries=0
  while [ $tries -lt 100 ]; do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.1
    tries=$((tries + 1))
  done
  return 1
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
calls() { cat "$FAKE_SYSTEMD_STATE/calls" 2> /dev/null || true; }

echo "-- install: systemd reads the units again, nothing is started"
dpkg -i "$native"/*.deb > /dev/null
calls | grep -qx -- '--system daemon-reload' || fail "the install did not reload systemd: $(calls)"
calls | grep -Eq '(^| )(start|restart) ' && fail "the install started something: $(calls)"

hub_port=$(free_port)
bridge_port=$(free_port)
hub=coopkit-hub@$hub_port.service
bridge=coopkit-bridge@ckup-a.service
stopped=coopkit-bridge@ckup-b.service
for name in a b; do
  mkdir -p "$work/state-$name"
  port=$bridge_port
  [ $name = b ] && port=$(free_port)
  # The broker's port has no listener: the bridge runs and keeps trying, which is all
  # an upgrade needs of it.
  cat > "/etc/coopkit/bridge/ckup-$name.xml" <<END
<Bridge device="ckup$name">
  <Hub port="$port"/>
  <Broker host="127.0.0.1" port="$(free_port)"/>
  <Store path="$work/state-$name/store.db"/>
</Bridge>
END
done
: > "$FAKE_SYSTEMD_STATE/calls"
systemctl start "$hub" "$bridge"
answers "$hub_port" || fail "$hub does not listen"
answers "$bridge_port" || fail "$bridge's hub does not listen"
old_hub=$(pid_of "$hub")
old_bridge=$(pid_of "$bridge")
for pid in "$old_hub" "$old_bridge"; do
  [ "$(readlink "/proc/$pid/exe")" = /usr/bin/coopkit ] || fail "process $pid does not run /usr/bin/coopkit"
done
old_inode=$(stat -c %i /usr/bin/coopkit)

echo "-- upgrade to $version+up1: the running instances restart on the new program"
deb=$(ls "$native"/coopkit-tools_"$version"_*.deb)
dpkg-deb -R "$deb" "$work/pkg"
sed -i "s/^Version: .*/Version: $version+up1/" "$work/pkg/DEBIAN/control"
dpkg-deb -b "$work/pkg" "$work/coopkit-tools_up.deb" > /dev/null
: > "$FAKE_SYSTEMD_STATE/calls"
dpkg -i "$work/coopkit-tools_up.deb" > /dev/null
[ "$(dpkg-query -W -f='${Version}' coopkit-tools)" = "$version+up1" ] || fail "coopkit-tools was not upgraded"
# dpkg put a new file in place: a process left running would run the old, deleted one.
[ "$(stat -c %i /usr/bin/coopkit)" != "$old_inode" ] || fail "the upgrade did not replace /usr/bin/coopkit"
calls | grep -qx -- '--system daemon-reload' || fail "the upgrade did not reload systemd: $(calls)"
for unit in "$hub" "$bridge"; do
  calls | grep -E "(^| )restart( .*)? $unit( |$)" > /dev/null || fail "the upgrade did not restart $unit: $(calls)"
done
new_hub=$(pid_of "$hub")
new_bridge=$(pid_of "$bridge")
for old in "$old_hub" "$old_bridge"; do
  alive "$old" && fail "process $old of the old package still runs"
done
for pid in "$new_hub" "$new_bridge"; do
  alive "$pid" || fail "an instance did not come back after the upgrade"
  exe=$(readlink "/proc/$pid/exe")
  [ "$exe" = /usr/bin/coopkit ] || fail "process $pid runs $exe, not the installed /usr/bin/coopkit"
done
answers "$hub_port" || fail "$hub does not listen after the upgrade"
answers "$bridge_port" || fail "$bridge's hub does not listen after the upgrade"
alive "$(pid_of "$stopped")" && fail "the upgrade started $stopped, which was not running"
calls | grep -q "$stopped" && fail "the upgrade acted on $stopped, which was not running: $(calls)"

echo "-- remove: the instances stop"
: > "$FAKE_SYSTEMD_STATE/calls"
dpkg -r coopkit-tools > /dev/null
for pid in "$new_hub" "$new_bridge"; do
  alive "$pid" && fail "process $pid still runs after the removal"
done
calls | grep -E "^stop .*$hub" > /dev/null || fail "the removal did not stop $hub: $(calls)"
calls | grep -E "^stop .*$bridge" > /dev/null || fail "the removal did not stop $bridge: $(calls)"
calls | grep -qx -- '--system daemon-reload' || fail "the removal did not reload systemd: $(calls)"
echo "test_upgrade: installed, upgraded with running instances restarted on the new program, removed with them stopped"
