#!/usr/bin/env bash
# Finds what one run of the test suites left behind and fails naming it; used at the end
# of .ci/run and of the make targets that run tests (through tools/run_scoped.sh, which
# sets the run's scope). Only this run's things are looked at, so another run or build
# on the same machine neither fails this check nor is touched by it:
#   - processes that carry this run's tag in their environment (every process a test
#     starts inherits it), or whose program, command line or working directory lies in
#     this checkout's build folder or in the run's temporary folder (a broker started
#     with a test's configuration, a server whose environment was reset);
#   - anything in the run's temporary folder (TMPDIR of every test: the test temp dirs,
#     the shell tests' work folders);
#   - network namespaces whose name starts with the run's tag.
# Processes still ending are given a few seconds. What is found is then removed (the
# processes killed by their ids, the namespaces deleted, the folder emptied) so a failed
# run does not burden the machine, and the check fails.
#
#   COOPKIT_RUN_TAG=... COOPKIT_RUN_TMP=... COOPKIT_RUN_BUILD=... tools/check_leftovers.sh
set -uo pipefail

tag=${COOPKIT_RUN_TAG:?the run tag (tools/run_scoped.sh sets it)}
tmp=${COOPKIT_RUN_TMP:?the run temporary folder}
build=${COOPKIT_RUN_BUILD:?the build folder of the checkout}
# A short or empty tag or folder would match other runs' things.
[ "${#tag}" -ge 6 ] || { echo "check_leftovers: tag '$tag' is too short" >&2; exit 2; }
tmp=$(realpath "$tmp") && build=$(realpath -m "$build") || exit 2
[ "$tmp" != / ] && [ "$build" != / ] || exit 2

# This check and the processes it runs in (make, .ci/run) carry the tag too.
declare -A spared=()
pid=$$
for ((i = 0; i < 64 && pid > 1; i++)); do
  spared[$pid]=1
  pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
done

# Prints "pid: command line" for each of the run's processes alive now. Bash builtins
# read each process's files, and one find reads every program and working directory
# link: a scan forks a fixed few processes however many run on the machine.
run_processes() {
  local dir p line ppid state cmd
  local -a args env
  local -A exe=() cwd=()
  while IFS=$'\t' read -r line target; do
    p=${line#/proc/}
    case $p in
      */exe) exe[${p%/exe}]=$target ;;
      */cwd) cwd[${p%/cwd}]=$target ;;
    esac
  done < <(find /proc/[0-9]*/exe /proc/[0-9]*/cwd -maxdepth 0 -printf '%p\t%l\n' 2>/dev/null)
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    [ -n "${spared[$p]:-}" ] && continue
    ppid="" state=""
    while read -r line; do
      case $line in
        State:*) state=$line ;;
        PPid:*) ppid=${line#PPid:} ppid=${ppid//[[:space:]]/} ;;
      esac
    done 2>/dev/null < "$dir/status" || continue
    # Children of this script's own command substitutions, and processes already ended.
    [ "$ppid" = "$$" ] && continue
    [[ "$state" == *Z* ]] && continue
    mapfile -d '' -t args 2>/dev/null < "$dir/cmdline" || continue
    mapfile -d '' -t env 2>/dev/null < "$dir/environ" || env=()
    cmd="${args[*]}"
    if [[ $'\n'"$(printf '%s\n' "${env[@]}")" == *$'\n'"COOPKIT_RUN_TAG=$tag"$'\n'* ||
          "${exe[$p]:-}" == "$build"/* || "${cwd[$p]:-}" == "$tmp" || "${cwd[$p]:-}" == "$tmp"/* ||
          "$cmd" == *"$build/"* || "$cmd" == *"$tmp/"* ]]; then
      echo "$p: ${cmd:-[$(cat "$dir/comm" 2>/dev/null)]}"
    fi
  done
}

run_namespaces() {
  ip netns list 2>/dev/null | awk '{ print $1 }' | grep "^$tag" || true
}

found=0
procs=$(run_processes)
# A process signalled at a test's end may still be on its way out: up to 10 s (50 looks).
deadline=$((SECONDS + 10))
for ((i = 0; i < 50 && ${#procs} > 0 && SECONDS < deadline; i++)); do
  sleep 0.2
  procs=$(run_processes)
done
if [ -n "$procs" ]; then
  found=1
  echo "check_leftovers: processes of this run still running:"
  echo "$procs" | sed 's/^/  /'
  for p in $(echo "$procs" | cut -d: -f1); do kill -KILL "$p" 2>/dev/null || true; done
fi
namespaces=$(run_namespaces)
if [ -n "$namespaces" ]; then
  found=1
  echo "check_leftovers: network namespaces of this run:"
  echo "$namespaces" | sed 's/^/  /'
  for ns in $namespaces; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
fi
left=$(find "$tmp" -mindepth 1 -maxdepth 1 2>/dev/null | sort)
if [ -n "$left" ]; then
  found=1
  echo "check_leftovers: left in the run's temporary folder $tmp:"
  echo "$left" | while read -r path; do
    echo "  $path ($(du -sh "$path" 2>/dev/null | cut -f1))"
  done
  find "$tmp" -mindepth 1 -maxdepth 1 -exec rm -rf {} + 2>/dev/null || true
fi
if [ "$found" = 0 ]; then
  echo "check_leftovers: nothing left behind (run $tag)"
  exit 0
fi
echo "check_leftovers: FAILED: the run left the above behind (now removed)"
exit 1
