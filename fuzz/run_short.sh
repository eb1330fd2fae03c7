#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a fixed time from a copy of
# its seed corpus (the committed corpus is never written). Fails on the first crash,
# sanitizer report, leak or broken property; the input that caused it is kept under
# build/fuzz/artifacts/<target>/.
#
#   fuzz/run_short.sh [SECONDS]       (default 30 seconds per target)
set -euo pipefail

SECONDS_PER_TARGET="${1:-30}"
source "$(dirname "${BASH_SOURCE[0]}")/fuzz_common.sh"

cd "$ROOT"
build_fuzz_targets

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
for TARGET in "${TARGETS[@]}"; do
    CORPUS="$WORK/$TARGET"
    ARTIFACTS="$BUILD/artifacts/$TARGET"
    mkdir -p "$CORPUS" "$ARTIFACTS"
    cp "$ROOT/fuzz/corpus/$TARGET"/* "$CORPUS"/
    set_fuzz_args "$TARGET" "$ARTIFACTS"
    echo "== fuzz_$TARGET for ${SECONDS_PER_TARGET}s"
    if ! "$BUILD/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_PER_TARGET" "${FUZZ_ARGS[@]}" "$CORPUS" >"$WORK/$TARGET.log" 2>&1; then
        tail -n 60 "$WORK/$TARGET.log"
        echo "fuzz_$TARGET FAILED; input kept in $ARTIFACTS" >&2
        exit 1
    fi
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|Done )' "$WORK/$TARGET.log" || true
done
echo "all ${#TARGETS[@]} fuzz targets ran ${SECONDS_PER_TARGET}s each without a crash"
