#!/usr/bin/env bash
# Records the cassette of each template's test case against norvale_fake_api,
# which answers with the scripted replies in templates/scripts/<template>.json.
# Run it after changing a template or the requests norvale sends; `norvale
# init` ships what it writes. Usage: templates/record.sh <path-to-norvale>
set -euo pipefail
bin=$(realpath "${1:?usage: $0 <path-to-norvale>}")
fake_api=${FAKE_API:-$(dirname "$bin")/src/testing/norvale_fake_api}
cd "$(dirname "$0")"
for template in prompt router map-agent refine; do
  coproc FAKE { exec "$fake_api" "scripts/$template.json"; }
  read -r port <&"${FAKE[0]}"
  tape=$template/tests/basic/cassette
  rm -rf "$tape"
  tools=()
  if [[ $template == map-agent ]]; then tools=(--tool 'lookup@1={"definition":"see the glossary"}'); fi
  ANTHROPIC_BASE_URL=http://127.0.0.1:$port ANTHROPIC_API_KEY=recording "$bin" run "$template" \
    --inputs-file "$template/inputs.json" "${tools[@]}" --record "$tape" >/dev/null 2>&1
  kill "$FAKE_PID"
  wait "$FAKE_PID" 2>/dev/null || true
  echo "recorded $tape"
done
