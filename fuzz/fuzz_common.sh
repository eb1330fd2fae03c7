# Shared by the fuzz run scripts: where things are, the targets, the build, and the
# libFuzzer options every run uses. Sourced, not run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
TARGETS=(xml_parse xml_config_import xml_path_query text_utf8 text_gbk text_base64
         ipc_burst_parse ipc_server_stream bridge_inbound)

build_fuzz_targets() {
    cmake --preset fuzz >/dev/null
    cmake --build "$BUILD" --target fuzz_all
}

# Sets FUZZ_ARGS for a run of target $1 that keeps crashing inputs under $2/.
set_fuzz_args() {
    FUZZ_ARGS=(-timeout=25 -print_final_stats=1 -artifact_prefix="$2/")
    case "$1" in xml_*) FUZZ_ARGS+=(-dict="$ROOT/fuzz/xml.dict") ;; esac
}
