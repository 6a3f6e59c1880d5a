#!/usr/bin/env bash
# Installs a built tree the three ways a user can, and runs each installed
# binary from an empty folder: `cmake --install` under DESTDIR with a prefix,
# `make install` with PREFIX and DESTDIR, and the Debian package cpack
# builds, whose control data must list the runtime libraries it links.
# Usage: tests/install/install_test.sh <source dir> <build dir>
set -euo pipefail
src=${1:?usage: $0 <source dir> <build dir>}
build=$(cd "${2:?usage: $0 <source dir> <build dir>}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvale-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
want=$(sed -n 's/^project(norvale VERSION \([0-9.]*\).*/v\1/p' "$src/CMakeLists.txt")
mkdir "$work/empty"

runs_version() {
  local got
  got=$(cd "$work/empty" && env -i PATH=/usr/bin:/bin "$1" version)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $1 version printed '$got', want '$want'" >&2
    exit 1
  fi
}

DESTDIR="$work/cmake" cmake --install "$build" --prefix /opt/norvale >/dev/null
runs_version "$work/cmake/opt/norvale/bin/norvale"
test -f "$work/cmake/opt/norvale/share/doc/norvale/README.md"

make -s -C "$src" install BUILD_DIR="$build" PREFIX=/usr/local DESTDIR="$work/make" >/dev/null
runs_version "$work/make/usr/local/bin/norvale"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/norvale_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl libc6 libstdc++; do
  if [[ "$depends" != *"$lib"* ]]; then
    echo "FAIL: Depends of $(basename "$deb") lacks $lib: $depends" >&2
    exit 1
  fi
done
dpkg-deb -x "$deb" "$work/pkg"
runs_version "$work/pkg/usr/bin/norvale"
echo "install: cmake --install, make install and $(basename "$deb") (Depends: $depends) run version"
