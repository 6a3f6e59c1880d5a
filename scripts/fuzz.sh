#!/usr/bin/env bash
# Runs the libFuzzer targets of a build, JOBS at a time:
#   run     fuzzes each target for SECONDS from its kept corpus in
#           fuzz/corpus/<target>, writing new inputs to <build>/corpus/<target>
#           and a crashing input beside them;
#   replay  runs each target once over its kept corpus (an input that
#           crashes it is copied beside the new inputs).
# Each target's last lines are printed when it ends; any failure fails the
# whole.
# Usage: scripts/fuzz.sh run|replay <build dir> <seconds> <jobs> <target>...
set -euo pipefail
cd "$(dirname "$0")/.."

mode="$1" build="$2" seconds="$3" jobs="$4"
shift 4

one() {
  local target="$1" log lines status=0
  log="$(mktemp)"
  if [ "$mode" = run ]; then
    mkdir -p "$build/corpus/$target"
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$build/corpus/$target-" \
      "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    lines=12
    [ "$status" -eq 0 ] || lines=80
    { echo "fuzzed for $seconds s:"; tail -"$lines" "$log"; } | sed "s/^/$target: /"
  else
    mkdir -p "$build/corpus"
    "$build/fuzz/$target" -runs=0 -artifact_prefix="$build/corpus/$target-" \
      "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then tail -1 "$log"; else tail -40 "$log"; fi | sed "s/^/$target: /"
  fi
  rm -f "$log"
  return "$status"
}
export -f one
export mode build seconds

case "$mode" in
  run | replay) ;;
  *)
    echo "usage: scripts/fuzz.sh run|replay <build dir> <seconds> <jobs> <target>..." >&2
    exit 2
    ;;
esac
printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'one "$1"' _ {}
