#!/bin/sh
# Usage: check_exit_codes.sh TOOL UNITDIR
# Every configuration fault makes the units' commands exit with a status the unit lists
# in RestartPreventExitStatus=, so that systemd stops there instead of restarting the
# service every RestartSec until its start limit. The commands run as the units write
# them (ExecStart=, %i and $HUB_OPTIONS filled in as systemd would), with TOOL for
# /usr/bin/coopkit and the configuration folder in a temporary one.
set -eu
tool=$1
units=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "check_exit_codes: $*" >&2; failures=$((failures + 1)); }

prevented() {  # prevented UNIT: the statuses the unit does not restart on
  sed -n 's/^RestartPreventExitStatus=//p' "$units/$1" | tr ' ' '\n' | grep -x '[0-9][0-9]*' || true
}
exec_start() {  # exec_start UNIT INSTANCE: the command line, tool and folders replaced
  sed -n 's/^ExecStart=//p' "$units/$1" | sed -e "s#^/usr/bin/coopkit #$tool #" \
    -e "s#/etc/coopkit/#$tmp/etc/#g" -e "s#%i#$2#g"
}
expect() {  # expect UNIT CASE COMMAND...: the command ends with a status the unit prevents
  unit=$1 what=$2
  shift 2
  set +e
  timeout 20 "$@" > "$tmp/out" 2>&1
  status=$?
  set -e
  if ! prevented "$unit" | grep -qx "$status"; then
    fail "$unit, $what: exit status $status, not one of RestartPreventExitStatus=$(prevented "$unit" | tr '\n' ' ')($(head -c 300 "$tmp/out"))"
  fi
}

# The bridge: coopkit-bridge@NAME.service reads /etc/coopkit/bridge/NAME.xml.
unit=coopkit-bridge@.service
[ -n "$(prevented $unit)" ] || fail "$unit has no RestartPreventExitStatus="
mkdir -p "$tmp/etc/bridge" "$tmp/state"
printf 'secret\n' > "$tmp/etc/bridge/pw"
: > "$tmp/etc/bridge/empty-pw"
chmod 600 "$tmp/etc/bridge/pw" "$tmp/etc/bridge/empty-pw"
head='<Bridge device="north"><Hub port="1"/><Broker host="127.0.0.1" port="1"/>'
store="<Store path=\"$tmp/state/s.db\"/>"
while IFS='|' read -r name body; do
  [ -n "$name" ] || continue
  [ "$body" = "-" ] || printf '%s\n' "$body" > "$tmp/etc/bridge/$name.xml"
  # shellcheck disable=SC2046
  expect "$unit" "$name" $(exec_start "$unit" "$name")
done <<CASES
missing-file|-
not-closed|$head$store
bad-value|$head$store<Limits maxPayload="many"/></Bridge>
unknown-attribute|$head$store<Open id="3" colour="red"/></Bridge>
no-password-file|$head$store<Auth user="north" passwordFile="nowhere"/></Bridge>
empty-password-file|$head$store<Auth user="north" passwordFile="empty-pw"/></Bridge>
no-ca-file|$head$store<Tls ca="nowhere.pem"/></Bridge>
no-store-folder|$head<Store path="$tmp/state/absent/s.db"/></Bridge>
CASES

# The hub: coopkit-hub@PORT.service, with HUB_OPTIONS from /etc/coopkit/hub/PORT.conf.
unit=coopkit-hub@.service
[ -n "$(prevented $unit)" ] || fail "$unit has no RestartPreventExitStatus="
while IFS='|' read -r name instance options; do
  [ -n "$name" ] || continue
  command=$(exec_start "$unit" "$instance")
  # systemd splits an unquoted $VAR at white space.
  # shellcheck disable=SC2046
  expect "$unit" "$name" $(echo "$command" | sed "s#\\\$HUB_OPTIONS#$options#")
done <<CASES
instance name that is no port|87o6|
port out of range|70000|
bad option value|8706|--id x
unknown option|8706|--colour red
CASES

[ "$failures" -eq 0 ] || exit 1
echo "check_exit_codes: every configuration fault ends the bridge and the hub with a status their units do not restart on"
