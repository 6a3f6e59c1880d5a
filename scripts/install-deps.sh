#!/usr/bin/env bash
# Installs the Debian packages norvale builds, tests and benchmarks with
# (ninja-build and ccache: faster builds, used when present; chromium:
# the tests open the HTML run report in it, headless; postgresql: the tests
# start throwaway servers from its binaries; json-schema-test-suite: the
# cases the JSON Schema checking is held to).
# Idempotent: only what is missing is installed, so a ready machine costs a
# few dpkg queries and no network.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format ninja-build ccache
  libcurl4-openssl-dev libssl-dev libsimdjson-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  libvalijson-dev json-schema-test-suite
  clang-19 libfuzzer-19-dev libclang-rt-19-dev clang-tidy-19
  chromium
  postgresql libpq-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
