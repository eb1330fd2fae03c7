#!/usr/bin/env bash
# Long fuzz runs: every target until it has executed RUNS inputs or SECONDS have passed,
# whichever comes first, up to PARALLEL targets at a time. Each target works on its own
# copy of the seed corpus under build/fuzz/long/<target>/ (kept, so a later run goes on
# from what this one found); logs and final figures go to build/fuzz/long/<target>.log.
#
#   fuzz/run_long.sh [RUNS] [SECONDS] [PARALLEL]   (defaults 10000000, 3600, 8)
set -euo pipefail

RUNS="${1:-10000000}"
MAX_SECONDS="${2:-3600}"
PARALLEL="${3:-8}"
source "$(dirname "${BASH_SOURCE[0]}")/fuzz_common.sh"
LONG="$BUILD/long"

cd "$ROOT"
build_fuzz_targets
mkdir -p "$LONG"

run_one() {
    local TARGET="$1"
    local CORPUS="$LONG/$TARGET"
    mkdir -p "$CORPUS" "$LONG/artifacts-$TARGET"
    cp -n "$ROOT/fuzz/corpus/$TARGET"/* "$CORPUS"/
    local FUZZ_ARGS
    set_fuzz_args "$TARGET" "$LONG/artifacts-$TARGET"
    if "$BUILD/fuzz/fuzz_$TARGET" -runs="$RUNS" -max_total_time="$MAX_SECONDS" "${FUZZ_ARGS[@]}" "$CORPUS" >"$LONG/$TARGET.log" 2>&1; then
        echo "fuzz_$TARGET: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$LONG/$TARGET.log" | tail -n 1)"
    else
        echo "fuzz_$TARGET: FAILED, see $LONG/$TARGET.log" >&2
        return 1
    fi
}
export -f run_one set_fuzz_args
export ROOT BUILD LONG RUNS MAX_SECONDS
printf '%s\n' "${TARGETS[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'
