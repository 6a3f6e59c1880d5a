#!/usr/bin/env bash
# A batch line whose run cannot write its checkpoint for want of room (here
# a file size limit, which fails a write as a full disk does) is left
# unfinished, not recorded as failed: the batch stops, exits 1, and the
# same command with room to write finishes the line.
# Usage: tests/limits/no_space_batch_test.sh <norvale binary>
set -euo pipefail
norvale=${1:?usage: $0 <norvale binary>}
work=$(mktemp -d "${TMPDIR:-/tmp}/norvale-nospace.XXXXXX")
trap "rm -rf $work" EXIT

mkdir -p "$work/b/flows/main/1" "$work/b/nodes/s/1"
echo '{"name": "nospace", "entry": "main@1", "tools_required": ["s@1"]}' >"$work/b/manifest.json"
echo '{"entry": "n", "nodes": {"n": "s@1"}, "edges": [], "outputs": {"r": {"from": "$.n.output"}}}' \
  >"$work/b/flows/main/1/flow.json"
echo '{"type": "tool_call", "config": {"tool": "s@1"}, "inputs": {"q": {"from": "$.inputs.q"}}}' \
  >"$work/b/nodes/s/1/node.json"
# Line 2's checkpoint holds a 200 kB input; the limit is 100 kB.
{
  echo '{"q": "small"}'
  printf '{"q": "%s"}\n' "$(head -c 200000 /dev/zero | tr '\0' x)"
} >"$work/in.jsonl"

fail() {
  echo "FAIL: $1; standard error:" >&2
  cat "$work/err" >&2
  exit 1
}

status=0
(trap '' XFSZ && ulimit -f 100 && exec "$norvale" batch "$work/b" --inputs-jsonl "$work/in.jsonl" \
  --out "$work/out" --concurrency 1 --tool 's@1={}') 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status under the limit"
grep -q 'no room to write' "$work/err" || fail "no word of the full disk"
grep -q '"line":2' "$work/out/results.jsonl" && fail "line 2 was recorded"
tail -n 1 "$work/err" | grep -qx '2 lines: 1 done, 0 failed, 0 stopped by budget, \$0.0000' ||
  fail "wrong account under the limit"

"$norvale" batch "$work/b" --inputs-jsonl "$work/in.jsonl" --out "$work/out" --concurrency 1 \
  --tool 's@1={}' 2>"$work/err" || fail "the rerun failed"
[ "$(grep -c '"state":"done"' "$work/out/results.jsonl")" -eq 2 ] || fail "not both lines done"
echo "no space: line left unfinished, then finished by the rerun"
