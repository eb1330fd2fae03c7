#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a fixed time from a copy of
# its seed corpus (the committed corpus is never written). Fails on any crash,
# sanitizer report, leak or broken property; the input that caused it is kept under
# build/fuzz/artifacts/<target>/.
#
#   fuzz/run_short.sh [SECONDS]       (default 30 seconds per target)
#
# FUZZ_JOBS targets run at once (default: the processors this process may use); each
# target is one process, so FUZZ_JOBS is also the number of processors it keeps busy.
set -euo pipefail

SECONDS_PER_TARGET="${1:-30}"
JOBS="${FUZZ_JOBS:-$(nproc)}"
source "$(dirname "${BASH_SOURCE[0]}")/fuzz_common.sh"

cd "$ROOT"
build_fuzz_targets

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Runs one target; its log is printed by the caller.
fuzz_one() {
    local TARGET=$1 CORPUS="$WORK/$1" ARTIFACTS="$BUILD/artifacts/$1"
    mkdir -p "$CORPUS" "$ARTIFACTS"
    cp "$ROOT/fuzz/corpus/$TARGET"/* "$CORPUS"/
    set_fuzz_args "$TARGET" "$ARTIFACTS"
    "$BUILD/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_PER_TARGET" "${FUZZ_ARGS[@]}" "$CORPUS" \
        >"$WORK/$TARGET.log" 2>&1
}

declare -A PID_OF=()
for TARGET in "${TARGETS[@]}"; do
    # At most JOBS at once: wait for one to end before the next starts.
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    echo "== fuzz_$TARGET for ${SECONDS_PER_TARGET}s"
    fuzz_one "$TARGET" &
    PID_OF[$TARGET]=$!
done
FAILED=0
for TARGET in "${TARGETS[@]}"; do
    if wait "${PID_OF[$TARGET]}"; then
        echo "-- fuzz_$TARGET"
        grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|Done )' "$WORK/$TARGET.log" || true
    else
        tail -n 60 "$WORK/$TARGET.log"
        echo "fuzz_$TARGET FAILED; input kept in $BUILD/artifacts/$TARGET" >&2
        FAILED=1
    fi
done
[ "$FAILED" = 0 ] || exit 1
echo "all ${#TARGETS[@]} fuzz targets ran ${SECONDS_PER_TARGET}s each without a crash ($JOBS at once)"
