#!/bin/sh
# A stand-in for systemctl on a machine that does not boot systemd, for the package
# upgrade test: it runs a unit's instance as its unit file's ExecStart= says (%i filled
# in, $HUB_OPTIONS empty), keeps its process id in $FAKE_SYSTEMD_STATE, and answers what
# deb-systemd-invoke and the maintainer scripts ask: daemon-reload, list-units,
# is-enabled, is-active, start, stop, restart. Every call is appended to
# $FAKE_SYSTEMD_STATE/calls.
set -u
state=${FAKE_SYSTEMD_STATE:?FAKE_SYSTEMD_STATE names the folder of the stand-in}
units_dir=${FAKE_SYSTEMD_UNITS:-/lib/systemd/system}
echo "$*" >> "$state/calls"

running() {  # running UNIT: its process lives (a zombie does not count)
  pid=$(cat "$state/$1.pid" 2> /dev/null) || return 1
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  [ "$(cut -d ' ' -f 3 "/proc/$pid/stat")" != Z ]
}

start() {  # start UNIT
  running "$1" && return 0
  name=${1%.service}
  template=$name.service
  instance=
  case $name in
    *@*) template=${name%%@*}@.service instance=${name#*@} ;;
  esac
  [ -f "$units_dir/$template" ] || { echo "systemctl: unit $1 not found" >&2; return 5; }
  command=$(sed -n 's/^ExecStart=//p' "$units_dir/$template" | sed -e "s#%i#$instance#g" -e 's#\$HUB_OPTIONS##')
  # shellcheck disable=SC2086
  $command < /dev/null >> "$state/$1.log" 2>&1 &
  echo $! > "$state/$1.pid"
}

stop() {  # stop UNIT: SIGTERM, and SIGKILL after 10 s, as TimeoutStopSec=10s
  running "$1" || { rm -f "$state/$1.pid"; return 0; }
  kill -TERM "$pid"
  tries=0
  while running "$1" && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  running "$1" && kill -KILL "$pid"
  rm -f "$state/$1.pid"
}

# Options (--system, --quiet, --no-legend, --plain, --type=service, --) are what the
# scripts pass; --state=running is the only filter list-units is asked for.
verb=
set -- "$@" --end--
while [ "$1" != --end-- ]; do
  case $1 in
    --*) ;;
    *) if [ -z "$verb" ]; then verb=$1; else set -- "$@" "$1"; fi ;;
  esac
  shift
done
shift
status=0
case $verb in
  daemon-reload) ;;
  list-units)
    for pidfile in "$state"/*.pid; do
      [ -e "$pidfile" ] || continue
      unit=$(basename "$pidfile" .pid)
      running "$unit" || continue
      for pattern in "$@"; do
        # shellcheck disable=SC2254
        case $unit in $pattern) echo "$unit loaded active running stand-in" && break ;; esac
      done
    done
    ;;
  is-enabled) echo disabled; status=1 ;;
  is-active)
    for unit in "$@"; do running "$unit" || status=3; done
    ;;
  start) for unit in "$@"; do start "$unit" || status=$?; done ;;
  stop) for unit in "$@"; do stop "$unit"; done ;;
  restart) for unit in "$@"; do stop "$unit" && start "$unit" || status=$?; done ;;
  *) echo "systemctl (stand-in): $verb is not done here" >&2; status=1 ;;
esac
exit $status
