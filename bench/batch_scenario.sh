#!/usr/bin/env bash
# Times `norvale batch` over RUNS lines of a 5-node chain of stub tool_call
# nodes, all in one process, against the same runs made by one `norvale run`
# process each (a shell loop over a sample of SAMPLE lines, extrapolated),
# the baseline a user would script. Both checkpoint after every node. Pass
# a folder for the batch (OUT_DIR, default a temporary one) to measure a
# given file system; SYNC picks --checkpoint-sync (default interval).
# Usage: [OUT_DIR=<dir>] [SYNC=node|interval|none] [CONCURRENCY=N]
#        batch_scenario.sh <norvale binary> [runs] [sample]
set -euo pipefail
. "$(dirname "$0")/bundles.sh"
bin=$1
runs=${2:-5000}
sample=${3:-200}
sync=${SYNC:-interval}
concurrency=${CONCURRENCY:-32}
dir=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
out=${OUT_DIR:-$dir/out}/norvale-batch-$$
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir" "$out"' EXIT

make_chain_bundle "$dir/bundle" 5
awk -v n="$runs" 'BEGIN { for (i = 1; i <= n; i++) printf "{\"topic\":\"t%d\"}\n", i }' \
  >"$dir/inputs.jsonl"

start=$(date +%s%N)
/usr/bin/env time -f "%M" -o "$dir/rss" "$bin" batch "$dir/bundle" \
  --inputs-jsonl "$dir/inputs.jsonl" --out "$out" --concurrency "$concurrency" \
  --checkpoint-sync "$sync" --tool 'stub@1={"ok":true}' 2>"$dir/batch.err"
end=$(date +%s%N)
batch_us=$(( (end - start) / 1000 ))
[ "$(wc -l <"$out/results.jsonl")" -eq "$runs" ] || { echo "results missing" >&2; exit 1; }

start=$(date +%s%N)
for i in $(seq 1 "$sample"); do
  "$bin" run "$dir/bundle" --input "topic=t$i" --tool 'stub@1={"ok":true}' \
    --checkpoint "$dir/single.checkpoint" --checkpoint-sync "$sync" >/dev/null 2>&1
done
end=$(date +%s%N)
loop_us=$(( (end - start) / 1000 ))

echo "$runs runs of a 5-node stub chain, checkpoint-sync $sync, concurrency $concurrency:"
echo "  batch, one process: $(( batch_us / 1000 )) ms," \
  "$(awk -v r="$runs" -v u="$batch_us" 'BEGIN { printf "%.0f", r / (u / 1e6) }') runs/s," \
  "peak RSS $(cat "$dir/rss") KiB"
echo "  one run process each ($sample sampled): $(( loop_us / sample )) us per run," \
  "$(awk -v r="$sample" -v u="$loop_us" 'BEGIN { printf "%.0f", r / (u / 1e6) }') runs/s," \
  "$(awk -v r="$runs" -v s="$sample" -v u="$loop_us" 'BEGIN { printf "%.1f", u / s * r / 1e6 }') s" \
  "for all $runs"
echo "  batch is $(awk -v b="$batch_us" -v l="$loop_us" -v r="$runs" -v s="$sample" \
  'BEGIN { printf "%.1f", (l / s * r) / b }')x faster"
[ -z "${KEEP:-}" ] || echo "  kept: $dir $out"
