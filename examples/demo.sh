#!/usr/bin/env bash
# A short tour of norvale on the example bundles.
# Usage: examples/demo.sh <path-to-norvale>
# The LLM part runs against norvale_fake_api, a local stand-in for the
# Anthropic API built beside the binary (set FAKE_API to use another path).
set -euo pipefail

bin=${1:?usage: $0 <path-to-norvale>}
# Paths are shown relative to the repository root, so work from there.
if [[ $bin == */* ]]; then bin=$(realpath "$bin"); fi
fake_api=${FAKE_API:-$(dirname "$bin")/src/testing/norvale_fake_api}
cd "$(dirname "$0")/.."
bundle=examples/hello

run() {
  echo "\$ norvale $*"
  "$bin" "$@"
  echo
}

echo "The example bundle examples/hello holds one flow, hello@1, whose single"
echo "tool_call node asks the greeter@1 tool to greet the input name."
echo
run version
echo "Checking the bundle: every flow, node reference, edge, output and tool"
echo "declaration must fit together."
run validate "$bundle"

travel=examples/travel
echo "The example bundle $travel writes a travel briefing with LLM nodes:"
echo "  triage     a router whose decide_with asks a small model whether the"
echo "             request needs a weather check, then routes on its answer;"
echo "  forecasts  a map that runs the city node once per input city;"
echo "  city       a prompt node with the weather@1 tool: the model calls the"
echo "             tool, reads its result and answers with JSON that matches"
echo "             the node's output_schema;"
echo "  summary    a prompt node that writes the briefing."
echo
run validate "$travel"

if [[ ! -x $fake_api ]]; then
  echo "error: $fake_api not found; build it with 'make build'" >&2
  exit 1
fi
echo "No API key is needed here: norvale_fake_api, a local stand-in for the"
echo "Anthropic API, starts on 127.0.0.1 and answers with the scripted replies"
echo "of examples/fake_api/travel.json. It also serves the weather@1 tool."
coproc FAKE { exec "$fake_api" examples/fake_api/travel.json; }
fake_pid=$FAKE_PID
trap 'kill "$fake_pid" 2>/dev/null || true' EXIT
read -r port <&"${FAKE[0]}"
base=http://127.0.0.1:$port
echo "Stand-in listening at $base"
echo

work=$(mktemp -d)
trap 'kill "$fake_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
tape=$work/cassette
echo "Running the flow. The outputs (JSON) go to standard output; the human"
echo "trace, one line per event, goes to standard error. --record keeps every"
echo "model and tool exchange in a cassette folder (never the key)."
echo "\$ ANTHROPIC_BASE_URL=$base ANTHROPIC_API_KEY=dummy-key \\"
echo "    norvale run $travel --inputs-file $travel/inputs.json \\"
echo "    --tool weather@1=$base/tools/weather --record $tape"
{
  ANTHROPIC_BASE_URL=$base ANTHROPIC_API_KEY=dummy-key "$bin" run "$travel" \
    --inputs-file "$travel/inputs.json" --tool "weather@1=$base/tools/weather" \
    --record "$tape" | tee "$work/recorded.json"
} 2>&1
echo

kill "$fake_pid"
wait "$fake_pid" 2>/dev/null || true
echo "With a real key the same command runs against the Anthropic API: leave"
echo "ANTHROPIC_BASE_URL unset, export ANTHROPIC_API_KEY and serve weather@1"
echo "from your own HTTP endpoint (or pass --tool 'weather@1={\"temp_c\":20}'"
echo "for a stub that always returns that object)."
echo

echo "The stand-in is stopped now. $travel/tests/packing holds a test case: its"
echo "inputs, what the outputs must hold, and a cassette. norvale test replays"
echo "every case of a bundle without network or key:"
run test "$travel"

echo "Replaying the run recorded above from its cassette, with no stand-in, no"
echo "network and no key:"
echo "\$ norvale run $travel --inputs-file $travel/inputs.json \\"
echo "    --tool weather@1=$base/tools/weather --replay $tape"
env -u ANTHROPIC_API_KEY -u ANTHROPIC_BASE_URL "$bin" run "$travel" \
  --inputs-file "$travel/inputs.json" --tool "weather@1=$base/tools/weather" \
  --replay "$tape" 2>/dev/null | tee "$work/replayed.json"
if cmp -s "$work/recorded.json" "$work/replayed.json"; then
  echo "The replayed outputs are the recorded ones, byte for byte."
else
  echo "error: the replayed outputs differ from the recorded ones" >&2
  exit 1
fi
