#!/usr/bin/env bash
# Runs a command as one run of the test suites: a tag of its own (COOPKIT_RUN_TAG, in
# the environment of everything it starts, and the prefix of the network namespaces the
# fleet tests make) and a temporary folder of its own (TMPDIR), then checks with
# tools/check_leftovers.sh that nothing it started or made is left. Inside a run that is
# already scoped (.ci/run, or make test called by another target) it only runs the
# command: the enclosing run checks at its end.
#
#   tools/run_scoped.sh COMMAND [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${COOPKIT_RUN_TAG:-}" ]; then exec "$@"; fi

# A tag of "ck" and 6 random hex digits: namespace names stay short, and no other
# prefix in use ("ckf-", "ckx-", ...) starts another's.
COOPKIT_RUN_TAG=ck$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
COOPKIT_RUN_TMP=$(mktemp -d "${TMPDIR:-/tmp}/coopkit-run-$COOPKIT_RUN_TAG.XXXXXX") || exit 2
# Servers that run as their own user (ejabberd, PostgreSQL) must reach their folders.
chmod 755 "$COOPKIT_RUN_TMP"
COOPKIT_RUN_BUILD=$here/build
export COOPKIT_RUN_TAG COOPKIT_RUN_TMP COOPKIT_RUN_BUILD
export TMPDIR=$COOPKIT_RUN_TMP

rc=0
"$@" || rc=$?
echo
echo "== nothing left behind (run $COOPKIT_RUN_TAG)"
"$here/tools/check_leftovers.sh" || { [ "$rc" -ne 0 ] || rc=1; }
rmdir "$COOPKIT_RUN_TMP" 2>/dev/null || true
exit "$rc"
