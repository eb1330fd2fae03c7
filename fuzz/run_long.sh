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
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
LONG="$BUILD/long"
TARGETS=(xml_parse xml_config_import xml_path_query text_utf8 text_gbk text_base64
         ipc_burst_parse ipc_server_stream)

cd "$ROOT"
cmake --preset fuzz >/dev/null
cmake --build "$BUILD" --target fuzz_all
mkdir -p "$LONG"

run_one() {
    local TARGET="$1"
    local CORPUS="$LONG/$TARGET"
    mkdir -p "$CORPUS" "$LONG/artifacts-$TARGET"
    cp -n "$ROOT/fuzz/corpus/$TARGET"/* "$CORPUS"/
    local ARGS=(-runs="$RUNS" -max_total_time="$MAX_SECONDS" -timeout=25 -print_final_stats=1
                -artifact_prefix="$LONG/artifacts-$TARGET/")
    case "$TARGET" in xml_*) ARGS+=(-dict="$ROOT/fuzz/xml.dict") ;; esac
    if "$BUILD/fuzz/fuzz_$TARGET" "${ARGS[@]}" "$CORPUS" >"$LONG/$TARGET.log" 2>&1; then
        echo "fuzz_$TARGET: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$LONG/$TARGET.log" | tail -n 1)"
    else
        echo "fuzz_$TARGET: FAILED, see $LONG/$TARGET.log" >&2
        return 1
    fi
}
export -f run_one
export ROOT BUILD LONG RUNS MAX_SECONDS
printf '%s\n' "${TARGETS[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'
