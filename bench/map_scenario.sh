#!/usr/bin/env bash
# Times `norvale run` on a one-after-another map node over N items of a stub
# tool, with the JSON trace written to a file, for two sizes: whole-process
# time, peak memory and the cost per item. Memory should grow linearly with
# the outputs the map keeps. Usage: map_scenario.sh <norvale binary> [items]
set -euo pipefail
bin=${1:?usage: $0 <norvale binary> [items]}
items=${2:-100000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/norvale-map-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/flows/main/1" "$dir/nodes/fan/1" "$dir/nodes/step/1"
cat >"$dir/manifest.json" <<'JSON'
{"name": "map", "entry": "main@1", "tools_required": ["stub@1"]}
JSON
cat >"$dir/nodes/fan/1/node.json" <<'JSON'
{"type": "map", "config": {"over": "$.inputs.list", "as": "it", "do": "step"}}
JSON
cat >"$dir/nodes/step/1/node.json" <<'JSON'
{"type": "tool_call", "inputs": {"item": {"from": "$.it"}},
 "config": {"tool": "stub@1", "args": {"q": "{{ item }}"}}}
JSON
cat >"$dir/flows/main/1/flow.json" <<'JSON'
{"entry": "fan", "nodes": {"fan": "fan@1", "step": "step@1"},
 "outputs": {"count": {"from": "$.fan.output.items"}}}
JSON

for n in $((items / 10)) "$items"; do
  awk -v n="$n" 'BEGIN {
    printf "{\"inputs\": {\"list\": ["
    for (i = 0; i < n; i++) printf "%s%d", (i ? "," : ""), i
    printf "]}}\n"
  }' >"$dir/inputs.json"
  start=$(date +%s%N)
  /usr/bin/env time -f "%M" -o "$dir/rss" "$bin" run "$dir" --inputs-file "$dir/inputs.json" \
    --tool 'stub@1={"ok":true}' --trace "$dir/trace.jsonl" >/dev/null 2>"$dir/stderr"
  end=$(date +%s%N)
  echo "sequential map over $n items of a stub tool, trace to a file, human lines to a file:"
  echo "  wall $(((end - start) / 1000000)) ms, $(((end - start) / 1000 / n)) us per item," \
    "peak RSS $(cat "$dir/rss") KiB, trace lines $(wc -l <"$dir/trace.jsonl")"
done
