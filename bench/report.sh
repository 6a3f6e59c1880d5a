#!/usr/bin/env bash
# Measures the figures norvale is held to (bundle loading, chain runs,
# checkpoints, streamed model calls at high concurrency, provider call
# overhead) and prints them as one table, each beside its goal, with the
# machine's load at the start; the same figures go to a JSON file so that
# two commits can be compared.
# Usage: bench/report.sh <build dir> [json file]   (default <build dir>/bench.json)
# BENCH_SIZE=small runs every scenario at about a tenth of its size.
# CHECKPOINT_DIR: where checkpoints are written, a real disk rather than a
# tmpfs (default: a folder under the build directory).
# BENCH_LLM_DIR: the streaming stand-in and bundle maker (default
# bench/llm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bundles.sh"
build=$(cd "${1:?usage: $0 <build dir> [json file]}" && pwd)
json=${2:-$build/bench.json}
bin=$build/norvale
llm=${BENCH_LLM_DIR:-$here/llm}

small=${BENCH_SIZE:-}
scale() { if [ "$small" = small ]; then echo $(($1 / 10)); else echo "$1"; fi; }
chain_nodes=$(scale 10000)
wide_flows=$(scale 5000)
checkpoint_nodes=$(scale 1000)
map1_items=$(scale 2000) map1_c=$(scale 500)
map2_items=$(scale 10000) map2_c=$(scale 2000)
ttft=0.5 tokens=50 gap=0.01

work=$(mktemp -d "${TMPDIR:-/tmp}/norvale-report.XXXXXX")
checkpoint_dir=${CHECKPOINT_DIR:-$build/bench-checkpoints}
mkdir -p "$checkpoint_dir"
checkpoint_dir=$(mktemp -d "$checkpoint_dir/run.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$checkpoint_dir"
}
trap cleanup EXIT

read -r load1 load5 load15 _ </proc/loadavg
cores=$(nproc)
started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit+changes"
fi

# One row per figure: name, value, unit, goal ("<= 0.15", "< 100" or "" for
# a figure only reported) and a note. A value of "n/a" says why in the note.
# Fields are kept apart by the unit separator, which, unlike a tab, keeps
# empty fields when read back.
rows=$work/rows
sep_char=$'\x1f'
: >"$rows"
row() { printf '%s\n' "$1$sep_char$2$sep_char$3$sep_char$4$sep_char${5:-}" >>"$rows"; }
say() { echo "  $*" >&2; }

# best_of RUNS CMD...: runs CMD (quiet) RUNS times; prints the best wall time
# in seconds and the CPU seconds (user + system) of that run.
best_of() {
  local runs=$1 best= best_cpu= start end wall cpu u s
  shift
  for ((r = 0; r < runs; r++)); do
    start=$(date +%s%N)
    /usr/bin/env time -f "%U %S" -o "$work/cpu" "$@" >/dev/null 2>"$work/stderr" ||
      { cat "$work/stderr" >&2; return 1; }
    end=$(date +%s%N)
    read -r u s <"$work/cpu"
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$wall best_cpu=$cpu
    fi
  done
  echo "$best $best_cpu"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
usage_text=$("$bin" 2>&1 || true)
has_flag() { grep -q -- "$1" <<<"$usage_text"; }

# ---- bundle loading and validation ----
echo "bundle loading" >&2
chain=$work/chain
make_chain_bundle "$chain" "$chain_nodes"
"$bin" validate "$chain" >/dev/null
read -r wall cpu < <(best_of 5 "$bin" validate "$chain")
row "validate, $chain_nodes-node chain" "$wall" s "<= 0.15" "cpu $cpu s"

wide=$work/wide
make_wide_bundle "$wide" "$wide_flows" "$wide_flows"
files=$((2 * wide_flows + 2))
"$bin" validate "$wide" >/dev/null
read -r wall cpu < <(best_of 3 "$bin" validate "$wide")
row "validate, $wide_flows flows + $wide_flows nodes ($files files)" "$wall" s "" "cpu $cpu s"
if command -v strace >/dev/null; then
  strace -f -c -o "$work/strace" "$bin" validate "$wide" >/dev/null 2>&1
  calls=$(awk '$NF == "total" { print ($4 ~ /^[0-9]+$/) ? $4 : $3 }' "$work/strace")
  row "system calls per bundle file (validate)" "$(ratio "$calls" "$files")" calls "" \
    "$calls calls in all"
else
  row "system calls per bundle file (validate)" n/a calls "" "strace not installed"
fi

# ---- chain runs ----
echo "chain runs" >&2
chain_run=("$bin" run "$chain" --input topic=bench --tool 'stub@1={"ok":true}')
read -r wall cpu < <(best_of 3 "${chain_run[@]}" --trace "$work/trace.jsonl")
row "run, $chain_nodes-node chain with --trace" "$wall" s "<= 0.25" "cpu $cpu s"

# ---- checkpoints on a real disk ----
echo "checkpoints in $checkpoint_dir" >&2
fs=$(stat -f -c %T "$checkpoint_dir")
ck=$work/ck
make_chain_bundle "$ck" "$checkpoint_nodes"
ck_run=("$bin" run "$ck" --input topic=bench --tool 'stub@1={"ok":true}')
read -r plain _ < <(best_of 3 "${ck_run[@]}")
read -r with _ < <(best_of 1 "${ck_run[@]}" --checkpoint "$checkpoint_dir/c.json")
row "run, $checkpoint_nodes-node chain, --checkpoint (default sync) / without" \
  "$(ratio "$with" "$plain")" x "<= 2" "$with s vs $plain s on $fs"
if has_flag --checkpoint-sync; then
  read -r node _ < <(best_of 1 "${ck_run[@]}" --checkpoint "$checkpoint_dir/c.json" \
  --checkpoint-sync node)
  row "run, $checkpoint_nodes-node chain, --checkpoint-sync node / without" \
    "$(ratio "$node" "$plain")" x "" "$node s vs $plain s on $fs"
else
  row "run, $checkpoint_nodes-node chain, --checkpoint-sync node / without" n/a x "" \
    "this binary has no --checkpoint-sync"
fi
# The long chain may be slow where every node syncs: it is cut off after
# a while rather than holding up the table.
limit=${BENCH_CHECKPOINT_LIMIT:-240}
read -r plain _ < <(best_of 1 "${chain_run[@]}")
if read -r with _ < <(best_of 1 timeout "$limit" "${chain_run[@]}" \
  --checkpoint "$checkpoint_dir/long.json"); then
  row "run, $chain_nodes-node chain, --checkpoint (default sync) / without" \
    "$(ratio "$with" "$plain")" x "" "$with s vs $plain s, $(awk -v a="$with" -v b="$plain" \
    -v n="$chain_nodes" 'BEGIN { printf "%.0f", (a - b) * 1e6 / n }') us more per node"
else
  row "run, $chain_nodes-node chain, --checkpoint (default sync) / without" n/a x "" \
    "not done within $limit s"
fi

# ---- streamed model calls at high concurrency ----
# server_cpu: the CPU seconds the streaming stand-in has used so far, which
# share the machine's cores with norvale's.
server_cpu() {
  awk -v tck="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / tck }' "/proc/$server_pid/stat"
}

# map_run ITEMS CONCURRENCY MAX_RATIO: a map of prompt items against the
# streaming stand-in. Records wall / ideal, CPU per streamed event, peak
# memory and the most threads seen.
map_run() {
  local items=$1 c=$2 max_ratio=$3 dir=$work/map-$1 port ideal events start end wall
  local u s rss threads=0 pid now ratio_now cpu_us
  ideal=$(awk -v n="$items" -v c="$c" -v t="$ttft" -v k="$tokens" -v g="$gap" \
    'BEGIN { printf "%.2f", int((n + c - 1) / c) * (t + k * g) }')
  # Per answer: message_start, content_block_start, the deltas,
  # content_block_stop, message_delta and message_stop.
  events=$((items * (tokens + 5)))
  bash "$llm/make_llm_map.sh" "$dir" "$items" "$c"
  local server_before
  server_before=$(server_cpu)
  start=$(date +%s%N)
  ANTHROPIC_BASE_URL="http://127.0.0.1:$llm_port" ANTHROPIC_API_KEY=bench \
    /usr/bin/env time -f "%U %S %M" -o "$dir/time" "$bin" run "$dir" \
    --inputs-file "$dir/items.json" >/dev/null 2>"$dir/stderr" &
  pid=$!
  # The threads of the norvale process (the child of time), sampled.
  while kill -0 "$pid" 2>/dev/null; do
    for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
      now=$(awk '/^Threads:/ { print $2 }' "/proc/$child/status" 2>/dev/null || echo 0)
      if [ "${now:-0}" -gt "$threads" ]; then threads=$now; fi
    done
    sleep 0.1
  done
  if ! wait "$pid"; then
    row "map of $items streamed prompts, concurrency $c: wall / ideal" n/a x "<= $max_ratio" \
      "run failed: $(tail -1 "$dir/stderr")"
    return
  fi
  end=$(date +%s%N)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  read -r u s rss <"$dir/time"
  cpu_us=$(awk -v u="$u" -v s="$s" -v e="$events" 'BEGIN { printf "%.1f", (u + s) * 1e6 / e }')
  row "map of $items streamed prompts, concurrency $c: wall / ideal" "$(ratio "$wall" "$ideal")" \
    x "<= $max_ratio" "$wall s vs ideal $ideal s; the stand-in used $(awk -v a="$server_before" \
    -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }') s CPU"
  row "map of $items streamed prompts, concurrency $c: CPU per streamed event" "$cpu_us" us \
    "$([ "$items" = "$map1_items" ] && echo "<= 5")" "$(awk -v u="$u" -v s="$s" \
    'BEGIN { printf "%.2f", u + s }') s CPU for $events events"
  row "map of $items streamed prompts, concurrency $c: peak RSS" "$((rss / 1024))" MiB \
    "$([ "$items" = "$map2_items" ] && echo "<= 1024")"
  row "map of $items streamed prompts, concurrency $c: threads" "$threads" threads "" \
    "most seen, sampled every 0.1 s"
}

echo "streamed model calls" >&2
if [ -x "$(command -v python3)" ] && [ -f "$llm/slow_anthropic.py" ]; then
  # Thousands of connections at once need as many descriptors.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  llm_port=$((20000 + $$ % 20000))
  python3 "$llm/slow_anthropic.py" "$llm_port" "$ttft" "$tokens" "$gap" >"$work/server.out" \
    2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 50); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  map_run "$map1_items" "$map1_c" 1.1
  map_run "$map2_items" "$map2_c" 1.2
else
  for items in "$map1_items" "$map2_items"; do
    row "map of $items streamed prompts: wall / ideal" n/a x "" "no python3 or no stand-in in $llm"
  done
fi

# ---- provider call overhead ----
echo "provider call overhead" >&2
if [ -x "$build/bench/norvale_bench" ]; then
  "$build/bench/norvale_bench" --benchmark_filter='^BmCompletion/0' --benchmark_format=json \
    >"$work/provider.json" 2>/dev/null
  us=$(python3 -c 'import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print("%.1f" % b["cpu_time"])' "$work/provider.json" 2>/dev/null || echo n/a)
  row "provider call, reused connection, fake server: CPU per call" "$us" us "< 100" \
    "norvale_bench BmCompletion/0 (anthropic)"
else
  row "provider call, reused connection, fake server: CPU per call" n/a us "< 100" \
    "norvale_bench not built"
fi

# ---- the table and the JSON ----
# The goals hold for the full sizes: at small sizes no verdict is given.
verdict() {  # value goal -> ok, MISS or ""
  awk -v v="$1" -v g="$2" -v small="$small" 'BEGIN {
    if (g == "" || v == "n/a" || small == "small") { print ""; exit }
    split(g, p, " ")
    ok = (p[1] == "<=") ? (v + 0 <= p[2] + 0) : (v + 0 < p[2] + 0)
    print ok ? "ok" : "MISS"
  }'
}
echo
echo "norvale figures, commit $commit, $started, $cores cores, load $load1 $load5 $load15" \
  "(1, 5, 15 min)$([ "$small" = small ] && echo ", small sizes")"
printf '%-78s %10s %-7s %-9s %-5s %s\n' figure value unit goal "" note
while IFS=$sep_char read -r name value unit goal note; do
  printf '%-78s %10s %-7s %-9s %-5s %s\n' "$name" "$value" "$unit" "$goal" \
    "$(verdict "$value" "$goal")" "$note"
done <"$rows"

json_text() { sed 's/\\/\\\\/g; s/"/\\"/g' <<<"$1"; }
{
  printf '{"commit": "%s", "started": "%s", "cores": %s, "load": [%s, %s, %s], "size": "%s",\n' \
    "$commit" "$started" "$cores" "$load1" "$load5" "$load15" "${small:-full}"
  printf ' "figures": ['
  sep=
  while IFS=$sep_char read -r name value unit goal note; do
    if [[ $value =~ ^-?[0-9]+(\.[0-9]+)?$ ]]; then v=$value; else v=null; fi
    printf '%s\n  {"name": "%s", "value": %s, "unit": "%s", "goal": "%s", "verdict": "%s", "note": "%s"}' \
      "$sep" "$(json_text "$name")" "$v" "$unit" "$goal" "$(verdict "$value" "$goal")" \
      "$(json_text "$note")"
    sep=,
  done <"$rows"
  printf '\n]}\n'
} >"$json"
echo "written to $json"
