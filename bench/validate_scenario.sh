#!/usr/bin/env bash
# Times `norvale validate` on a generated bundle of 5 000 flows and 5 000
# nodes. Usage: bench/validate_scenario.sh <path-to-norvale> [runs]
# Each flow holds three nodes wired in a chain (with a from_any output and a
# subflow node pointing at the next flow), so every validation rule has work
# to do. Prints the wall time of each run and the best one.
set -euo pipefail

bin=${1:?usage: $0 <path-to-norvale> [runs]}
runs=${2:-5}
flows=5000
nodes=5000

dir=$(mktemp -d "${TMPDIR:-/tmp}/norvale-validate-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
bundle=$dir/bundle

echo "generating $flows flows and $nodes nodes in $bundle"
gen_start=$(date +%s%N)
{
  for ((i = 0; i < flows; i++)); do echo "$bundle/flows/flow$i/1"; done
  for ((i = 0; i < nodes; i++)); do echo "$bundle/nodes/node$i/1"; done
  echo "$bundle/tools/search/1"
} | xargs mkdir -p

printf '{"name":"bench","bundle_version":"1","entry":"flow0@1","tools_required":["search@1","gemini:google_search"]}\n' \
  >"$bundle/manifest.json"
printf '{"description":"search","input_schema":{"type":"object"},"timeout_seconds":5}\n' \
  >"$bundle/tools/search/1/signature.json"

for ((i = 0; i < nodes; i++)); do
  case $((i % 3)) in
    0) printf '{"type":"prompt","inputs":{"q":{"from":"$.inputs.q"}},"config":{"model":"claude-sonnet-4-5","max_tokens":800,"tools":["search@1","gemini:google_search"]}}\n' ;;
    1) printf '{"type":"tool_call","inputs":{"q":{"from":"$.inputs.q"}},"config":{"tool":"search@1","args":{"q":"{{ q }}"}}}\n' ;;
    2) printf '{"type":"subflow","config":{"flow":"flow%d@1"}}\n' $(((i + 1) % flows)) ;;
  esac >"$bundle/nodes/node$i/1/node.json"
done

for ((i = 0; i < flows; i++)); do
  a=$(((i / 3) * 3 % nodes))
  printf '{"description":"flow %d","inputs":{"q":{"type":"string"}},"outputs":{"answer":{"from":"$.a.output.text"},"any":{"from_any":["$.c.output","$.b.output","$.inputs.q"]}},"entry":"a","nodes":{"a":"node%d@1","b":"node%d@1","c":"node%d@1"},"edges":[{"from":"a","to":"b"},{"from":"b","to":"c"}]}\n' \
    "$i" "$a" $(((a + 1) % nodes)) $(((a + 2) % nodes)) >"$bundle/flows/flow$i/1/flow.json"
done

gen_end=$(date +%s%N)
echo "generated in $(((gen_end - gen_start) / 1000000)) ms"

# A first run checks that the bundle is valid and warms the page cache.
"$bin" validate "$bundle" >/dev/null

best=
for ((r = 1; r <= runs; r++)); do
  start=$(date +%s%N)
  "$bin" validate "$bundle" >/dev/null
  ms=$((($(date +%s%N) - start) / 1000000))
  echo "run $r: ${ms} ms"
  if [[ -z $best || $ms -lt $best ]]; then best=$ms; fi
done
echo "validate, $flows flows and $nodes nodes: best of $runs runs ${best} ms"
