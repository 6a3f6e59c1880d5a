#!/usr/bin/env bash
# Checks the form of the code the way CI does, and fails on the first finding:
#   format  every tracked .cc and .h file is laid out as .clang-format says
#           (clang-format 14, the version the tree is formatted with);
#   tidy    clang-tidy 19 with the repository's .clang-tidy (names, bugprone
#           and performance checks) finds nothing in src/, tests/, fuzz/ and
#           bench/.
# Usage: scripts/check-style.sh [all|format|tidy]   (default: all)
# Environment: TIDY_BUILD_DIR, the clang build whose compile_commands.json
# clang-tidy reads (default build-tidy; configured here when it has none,
# which needs no compiling), and JOBS (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

what="${1:-all}"
build_dir="${TIDY_BUILD_DIR:-build-tidy}"
jobs="${JOBS:-$(nproc)}"
clang_format="${CLANG_FORMAT:-clang-format}"
clang_tidy="${CLANG_TIDY:-clang-tidy-19}"
run_clang_tidy="${RUN_CLANG_TIDY:-run-clang-tidy-19}"

check_format() {
  echo "check-style: clang-format ($("$clang_format" --version | grep -o 'version [0-9.]*'))"
  git ls-files -z '*.cc' '*.h' | xargs -0 -r -n 50 -P "$jobs" "$clang_format" --dry-run --Werror
}

check_tidy() {
  if [ ! -f "$build_dir/compile_commands.json" ]; then
    # Fuzz targets and benchmarks are part of the build only when asked for
    # or found, so this build asks for both to put them in front of clang-tidy.
    CXX="${CLANGXX:-clang++-19}" cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug \
      -DNORVALE_FUZZ=ON >/dev/null
  fi
  echo "check-style: $("$clang_tidy" --version | grep -o 'LLVM version [0-9.]*' | head -1)" \
    "over $build_dir/compile_commands.json"
  "$run_clang_tidy" -quiet -p "$build_dir" -j "$jobs" -clang-tidy-binary "$(command -v "$clang_tidy")" \
    "$PWD/(src|tests|fuzz|bench)/"
}

case "$what" in
  all) check_format && check_tidy ;;
  format) check_format ;;
  tidy) check_tidy ;;
  *)
    echo "usage: scripts/check-style.sh [all|format|tidy]" >&2
    exit 2
    ;;
esac
echo "check-style: $what: clean"
