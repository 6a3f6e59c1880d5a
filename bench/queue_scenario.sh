#!/usr/bin/env bash
# Times RUNS runs of a 5-node chain of stub tool_call nodes queued in a
# PostgreSQL server of its own (scripts/pg-temp.sh; durable unless
# PG_FAST=1) and drained by WORKERS worker processes on this machine, from
# the first worker's start to the last run's end, with the database round
# trips the workers made per run. `norvale batch` over the same lines in one
# process and one `norvale run` process per line (a sample, extrapolated)
# are the figures to hold it against: bench/batch_scenario.sh.
# Usage: [WORKERS=N] [CONCURRENCY=N] queue_scenario.sh <norvale binary> [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bundles.sh"
bin=$(realpath "$1")
runs=${2:-5000}
workers=${WORKERS:-2}
concurrency=${CONCURRENCY:-32}
dir=$(mktemp -d)
chmod 0755 "$dir"
cleanup() {
  for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  wait || true
  "$here/../scripts/pg-temp.sh" stop "$dir/pg" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

url=$("$here/../scripts/pg-temp.sh" start "$dir/pg")
make_chain_bundle "$dir/bundle" 5
awk -v n="$runs" 'BEGIN { for (i = 1; i <= n; i++) printf "{\"topic\":\"t%d\"}\n", i }' \
  >"$dir/inputs.jsonl"
batch=$("$bin" submit "$dir/bundle" --db "$url" --inputs-jsonl "$dir/inputs.jsonl" \
  --tool 'stub@1={"ok":true}' 2>/dev/null)

start=$(date +%s%N)
pids=()
for i in $(seq 1 "$workers"); do
  "$bin" worker --db "$url" --concurrency "$concurrency" 2>"$dir/worker$i.err" &
  pids+=($!)
done
until "$bin" status "$batch" --db "$url" | grep -q "^  done     $runs\$"; do sleep 0.5; done
end=$(date +%s%N)
for pid in "${pids[@]}"; do kill -TERM "$pid"; done
wait "${pids[@]}"
us=$(( (end - start) / 1000 ))
trips=$(cat "$dir"/worker*.err | sed -n 's/.*; \([0-9]*\) database round trip(s)$/\1/p' \
  | awk '{ s += $1 } END { print s }')

echo "$runs runs of a 5-node stub chain over PostgreSQL, $workers workers x $concurrency:"
echo "  $(( us / 1000 )) ms, $(awk -v r="$runs" -v u="$us" 'BEGIN { printf "%.0f", r / (u / 1e6) }')" \
  "runs/s, $(awk -v r="$runs" -v t="$trips" 'BEGIN { printf "%.2f", t / r }') database round" \
  "trips per run (one per checkpoint, one for the end, a share of a claim)"
