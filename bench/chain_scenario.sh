#!/usr/bin/env bash
# Times a run of a generated chain of stub tool_call nodes with the JSON
# trace written to a file: whole-process time, peak memory and the cost per
# node, events included. With CHECKPOINT_DIR set, the same chain runs again
# with --checkpoint writing there (after every node), and the script prints
# the ratio of the two: pick a tmpfs such as /dev/shm to leave the file
# system's own cost of replacing a file out of the figure.
# Usage: [CHECKPOINT_DIR=<dir>] chain_scenario.sh <norvale binary> [nodes]
set -euo pipefail
. "$(dirname "$0")/bundles.sh"
bin=$1
nodes=${2:-10000}
dir=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT

make_chain_bundle "$dir" "$nodes"

# Runs the chain with any extra flags given and prints the wall time in
# microseconds; peak memory goes to $dir/rss.
timed_run() {
  local start end
  start=$(date +%s%N)
  /usr/bin/env time -f "%M" -o "$dir/rss" "$bin" run "$dir" --input topic=bench \
    --tool 'stub@1={"ok":true}' --trace "$dir/trace.jsonl" "$@" >/dev/null 2>"$dir/stderr"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}

us=$(timed_run)
echo "chain of $nodes stub tool_call nodes, trace to a file, human lines to a file:"
echo "  wall $(( us / 1000 )) ms, $(( us / nodes )) us per node, peak RSS $(cat "$dir/rss") KiB"
echo "  trace lines: $(wc -l < "$dir/trace.jsonl")"

if [ -n "${CHECKPOINT_DIR:-}" ]; then
  checkpoint="$CHECKPOINT_DIR/norvale-chain-$$.json"
  with=$(timed_run --checkpoint "$checkpoint")
  rm -f "$checkpoint"
  echo "  with --checkpoint in $CHECKPOINT_DIR: wall $(( with / 1000 )) ms," \
    "$(( (with - us) / nodes )) us more per node, $(awk -v a="$with" -v b="$us" \
    'BEGIN { printf "%.1f", a / b }')x"
fi
[ -z "${KEEP:-}" ] || echo "  kept: $dir"
