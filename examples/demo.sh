#!/usr/bin/env bash
# A short tour of norvale on the example bundle.
# Usage: examples/demo.sh <path-to-norvale>
set -euo pipefail

bin=${1:?usage: $0 <path-to-norvale>}
# Paths are shown relative to the repository root, so work from there.
if [[ $bin == */* ]]; then bin=$(realpath "$bin"); fi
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
