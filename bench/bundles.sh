# Bundle generators shared by the benchmark scripts; source this file.

# make_chain_bundle DIR NODES: one flow of NODES stub tool_call nodes wired
# in a chain n0 -> n1 -> ..., all of them the same node definition step@1.
make_chain_bundle() {
  local dir=$1 nodes=$2
  mkdir -p "$dir/flows/main/1" "$dir/nodes/step/1"
  cat >"$dir/manifest.json" <<'JSON'
{"name": "chain", "entry": "main@1", "tools_required": ["stub@1"]}
JSON
  cat >"$dir/nodes/step/1/node.json" <<'JSON'
{"type": "tool_call", "inputs": {"topic": {"from": "$.inputs.topic"}},
 "config": {"tool": "stub@1", "args": {"q": "{{ topic }}"}}}
JSON
  awk -v n="$nodes" 'BEGIN {
    printf "{\"entry\": \"n0\", \"nodes\": {"
    for (i = 0; i < n; i++) printf "%s\"n%d\": \"step@1\"", (i ? ", " : ""), i
    printf "}, \"edges\": ["
    for (i = 1; i < n; i++) printf "%s{\"from\": \"n%d\", \"to\": \"n%d\"}", (i > 1 ? ", " : ""), i - 1, i
    printf "], \"outputs\": {\"last\": {\"from\": \"$.n%d.output\"}}}\n", n - 1
  }' >"$dir/flows/main/1/flow.json"
}

# make_wide_bundle DIR FLOWS NODES: FLOWS flows and NODES node definitions,
# one file each. Each flow holds three nodes wired in a chain (with a
# from_any output and a subflow node pointing at the next flow), so every
# validation rule has work to do.
make_wide_bundle() {
  local bundle=$1 flows=$2 nodes=$3
  {
    for ((i = 0; i < flows; i++)); do echo "$bundle/flows/flow$i/1"; done
    for ((i = 0; i < nodes; i++)); do echo "$bundle/nodes/node$i/1"; done
    echo "$bundle/tools/search/1"
  } | xargs mkdir -p
  printf '{"name":"bench","bundle_version":"1","entry":"flow0@1","tools_required":["search@1","gemini:google_search"]}\n' \
    >"$bundle/manifest.json"
  printf '{"description":"search","input_schema":{"type":"object"},"timeout_seconds":5}\n' \
    >"$bundle/tools/search/1/signature.json"
  awk -v b="$bundle" -v nodes="$nodes" -v flows="$flows" 'BEGIN {
    for (i = 0; i < nodes; i++) {
      f = b "/nodes/node" i "/1/node.json"
      if (i % 3 == 0) {
        printf "{\"type\":\"prompt\",\"inputs\":{\"q\":{\"from\":\"$.inputs.q\"}},\"config\":{\"model\":\"claude-sonnet-4-5\",\"max_tokens\":800,\"tools\":[\"search@1\",\"gemini:google_search\"]}}\n" >f
      } else if (i % 3 == 1) {
        printf "{\"type\":\"tool_call\",\"inputs\":{\"q\":{\"from\":\"$.inputs.q\"}},\"config\":{\"tool\":\"search@1\",\"args\":{\"q\":\"{{ q }}\"}}}\n" >f
      } else {
        printf "{\"type\":\"subflow\",\"config\":{\"flow\":\"flow%d@1\"}}\n", (i + 1) % flows >f
      }
      close(f)
    }
    for (i = 0; i < flows; i++) {
      a = int(i / 3) * 3 % nodes
      f = b "/flows/flow" i "/1/flow.json"
      printf "{\"description\":\"flow %d\",\"inputs\":{\"q\":{\"type\":\"string\"}},\"outputs\":{\"answer\":{\"from\":\"$.a.output.text\"},\"any\":{\"from_any\":[\"$.c.output\",\"$.b.output\",\"$.inputs.q\"]}},\"entry\":\"a\",\"nodes\":{\"a\":\"node%d@1\",\"b\":\"node%d@1\",\"c\":\"node%d@1\"},\"edges\":[{\"from\":\"a\",\"to\":\"b\"},{\"from\":\"b\",\"to\":\"c\"}]}\n", i, a, (a + 1) % nodes, (a + 2) % nodes >f
      close(f)
    }
  }'
}
