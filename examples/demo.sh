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

echo "Running the flow. The outputs (JSON) go to standard output; the human"
echo "trace, one line per event, goes to standard error."
echo "\$ ANTHROPIC_BASE_URL=$base ANTHROPIC_API_KEY=dummy-key \\"
echo "    norvale run $travel --inputs-file $travel/inputs.json \\"
echo "    --tool weather@1=$base/tools/weather"
ANTHROPIC_BASE_URL=$base ANTHROPIC_API_KEY=dummy-key "$bin" run "$travel" \
  --inputs-file "$travel/inputs.json" --tool "weather@1=$base/tools/weather" 2>&1
echo

kill "$fake_pid"
wait "$fake_pid" 2>/dev/null || true
trap - EXIT
echo "With a real key the same command runs against the Anthropic API: leave"
echo "ANTHROPIC_BASE_URL unset, export ANTHROPIC_API_KEY and serve weather@1"
echo "from your own HTTP endpoint (or pass --tool 'weather@1={\"temp_c\":20}'"
echo "for a stub that always returns that object)."
