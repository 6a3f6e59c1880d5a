#!/usr/bin/env bash
# Measures the cost per item of a map over N prompt items (user prompt from a
# file, a pool to bank into) answered by the local fake API: file-system
# system calls per item (strace) and CPU per item, for a first run that calls
# the model for every item and a second run that reuses every item from the
# pool. Usage: bench/prompt_map_scenario.sh <build dir> [items]
set -euo pipefail
build=${1:?usage: $0 <build dir> [items]}
items=${2:-1000}
bin=$build/norvale
fake=$build/src/testing/norvale_fake_api
dir=$(mktemp -d "${TMPDIR:-/tmp}/norvale-prompt-map.XXXXXX")
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/b/flows/fan/1" "$dir/b/nodes/each/1" "$dir/b/nodes/ask/1"
cat >"$dir/b/manifest.json" <<'JSON'
{"bundle_version": "1.0.0", "name": "prompt-map", "entry": "fan@1", "tools_required": []}
JSON
cat >"$dir/b/flows/fan/1/flow.json" <<'JSON'
{"inputs": {"items": {"type": "array"}}, "outputs": {"result": {"from": "$.each.output.items"}},
 "entry": "each", "nodes": {"each": "each@1", "ask": "ask@1"}, "edges": []}
JSON
cat >"$dir/b/nodes/each/1/node.json" <<'JSON'
{"type": "map", "config": {"over": "$.inputs.items", "as": "item", "do": "ask", "concurrency": 1}}
JSON
cat >"$dir/b/nodes/ask/1/node.json" <<'JSON'
{"type": "prompt", "inputs": {"id": {"from": "$.item.id"}},
 "config": {"model": "anthropic/claude-sonnet-4-6", "max_tokens": 200}}
JSON
echo 'Say something about item {{ id }}.' >"$dir/b/nodes/ask/1/user.prompt"
awk -v n="$items" 'BEGIN {
  printf "{\"inputs\": {\"items\": ["
  for (i = 0; i < n; i++) printf "%s{\"id\": %d}", (i ? "," : ""), i
  printf "]}}\n"
}' >"$dir/inputs.json"
awk -v n="$items" 'BEGIN {
  printf "{\"anthropic\": ["
  for (i = 0; i < 2 * n; i++) printf "%s{\"text\": \"item %d\"}", (i ? "," : ""), i % n
  printf "]}\n"
}' >"$dir/script.json"

"$fake" "$dir/script.json" >"$dir/port" &
fake_pid=$!
for _ in $(seq 50); do [ -s "$dir/port" ] && break; sleep 0.1; done
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(head -1 "$dir/port")" ANTHROPIC_API_KEY=bench

fs_calls='trace=%file,read,write,pread64,pwrite64,fstat,newfstatat,close,fsync,fdatasync,rename,getdents64,lseek,flock'
run() {
  "$@" "$bin" run "$dir/b" --inputs-file "$dir/inputs.json" --prior-outputs "$dir/pool.json" \
    --prior-outputs-out "$dir/pool.json" >/dev/null 2>"$dir/stderr" || { cat "$dir/stderr"; exit 1; }
}
# The first pass starts each measurement from an empty pool; the second
# finds every item banked.
for pass in "model calls" "reused from the pool"; do
  if [ "$pass" = "model calls" ]; then echo '{}' >"$dir/pool.json"; fi
  cp "$dir/pool.json" "$dir/pool.start"
  run strace -f -c -e "$fs_calls" -o "$dir/strace"
  if [ -n "${SHOW_CALLS:-}" ]; then cat "$dir/strace"; fi
  calls=$(awk '$NF == "total" { print $4 }' "$dir/strace")
  cp "$dir/pool.start" "$dir/pool.json"
  run /usr/bin/env time -f "%U %S" -o "$dir/cpu"
  read -r user sys <"$dir/cpu"
  echo "$items prompt items, $pass:" \
    "$((calls / items)) file-system calls per item ($calls in all)," \
    "$(awk -v u="$user" -v s="$sys" -v n="$items" 'BEGIN { printf "%.0f", (u + s) * 1e6 / n }') us CPU per item"
done
