#!/usr/bin/env bash
# Times `norvale validate` on a generated bundle of 5 000 flows and 5 000
# nodes. Usage: bench/validate_scenario.sh <path-to-norvale> [runs]
# Each flow holds three nodes wired in a chain (with a from_any output and a
# subflow node pointing at the next flow), so every validation rule has work
# to do. Prints the wall time of each run and the best one.
set -euo pipefail
. "$(dirname "$0")/bundles.sh"

bin=${1:?usage: $0 <path-to-norvale> [runs]}
runs=${2:-5}
flows=5000
nodes=5000

dir=$(mktemp -d "${TMPDIR:-/tmp}/norvale-validate-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
bundle=$dir/bundle

echo "generating $flows flows and $nodes nodes in $bundle"
gen_start=$(date +%s%N)
make_wide_bundle "$bundle" "$flows" "$nodes"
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
