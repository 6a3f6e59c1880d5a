#!/usr/bin/env bash
# A run that cannot get the memory it asks for ends with "error: out of
# memory" and exit status 1, never an abort: a one-node bundle reads a
# 100 MB file input under a 100 MB address-space limit. Sanitizer builds
# reserve far more address space than any such limit allows, so only the
# builds that ship run this.
# Usage: tests/limits/out_of_memory_test.sh <norvale binary>
set -euo pipefail
norvale=${1:?usage: $0 <norvale binary>}
work=$(mktemp -d "${TMPDIR:-/tmp}/norvale-oom.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/b/flows/main/1" "$work/b/nodes/s/1"
echo '{"name": "oom", "entry": "main@1", "tools_required": ["s@1"]}' >"$work/b/manifest.json"
echo '{"entry": "n", "nodes": {"n": "s@1"}, "edges": []}' >"$work/b/flows/main/1/flow.json"
echo '{"type": "tool_call", "config": {"tool": "s@1"}, "inputs": {"q": {"from": "$.inputs.q"}}}' \
  >"$work/b/nodes/s/1/node.json"
# 100 MB of zeros without using the disk.
truncate -s 100000000 "$work/big.txt"

status=0
(ulimit -v 100000 && exec "$norvale" run "$work/b" --tool 's@1={}' --input "q=@$work/big.txt") \
  >/dev/null 2>"$work/err" || status=$?
if [ "$status" -ne 1 ] || [ "$(tail -n 1 "$work/err")" != "error: out of memory" ]; then
  echo "FAIL: exit status $status, standard error:" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "out of memory: exit status 1, \"error: out of memory\""
