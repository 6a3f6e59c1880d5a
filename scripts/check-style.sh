#!/usr/bin/env bash
# Checks the form of the code the way CI does, and fails on the first finding:
#   format  every tracked .cc and .h file is laid out as .clang-format says
#           (clang-format 14, the version the tree is formatted with);
#   tidy    clang-tidy 19 with the repository's .clang-tidy (names, bugprone
#           and performance checks) finds nothing in src/, tests/, fuzz/ and
#           bench/;
#   tidy-changed
#           the same over the sources changed since the commit named in
#           .ci/tidy-clean, the last one a whole pass found clean: each
#           changed .cc file and every .cc file that includes a changed
#           header. A change to .clang-tidy, or a base this clone lacks,
#           makes it a whole pass. After a clean whole pass, write its
#           commit there (`git rev-parse HEAD > .ci/tidy-clean`).
# Usage: scripts/check-style.sh [all|format|tidy|tidy-changed]   (default: all)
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
    "$@"
}

# Prints the .cc files that include the header $1 (a path under src/, included
# as "<folder>/<name>.h"); when none does, those that include the headers
# that include it. clang-tidy checks a header's own declarations through any
# file that includes it.
includers() {
  local header="${1#src/}" found
  found="$(git grep -l -F "#include \"$header\"" -- '*.cc' '*.h' || true)"
  if grep -q '\.cc$' <<<"$found"; then
    grep '\.cc$' <<<"$found"
    return
  fi
  local parent
  for parent in $found; do includers "$parent"; done
}

# Prints, as one regular expression for run-clang-tidy, the .cc files to
# check since the clean base; prints the whole tree's expression when the
# base is missing or the checks changed, and nothing when no source changed.
changed_sources() {
  local whole="$PWD/(src|tests|fuzz|bench)/"
  local base
  base="$(cat .ci/tidy-clean 2>/dev/null || true)"
  if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    echo "check-style: no clean base in this clone; checking every file" >&2
    echo "$whole"
    return
  fi
  local changed
  changed="$(git diff --name-only "$base" -- src tests fuzz bench .clang-tidy)"
  if grep -qx '.clang-tidy' <<<"$changed"; then
    echo "check-style: .clang-tidy changed; checking every file" >&2
    echo "$whole"
    return
  fi
  local files=() path
  while read -r path; do
    [ -f "$path" ] || continue
    case "$path" in
      *.cc) files+=("$path") ;;
      *.h) while read -r includer; do files+=("$includer"); done < <(includers "$path") ;;
    esac
  done <<<"$changed"
  [ ${#files[@]} -gt 0 ] || return 0
  echo "check-style: ${#files[@]} changed or dependent sources since ${base:0:12}" >&2
  printf '%s\n' "${files[@]}" | sort -u | sed "s|^|$PWD/|; s|[.+]|\\\\&|g" | paste -sd'|' |
    sed 's/^/^(/; s/$/)$/'
}

case "$what" in
  all) check_format && check_tidy "$PWD/(src|tests|fuzz|bench)/" ;;
  format) check_format ;;
  tidy) check_tidy "$PWD/(src|tests|fuzz|bench)/" ;;
  tidy-changed)
    files="$(changed_sources)"
    if [ -n "$files" ]; then check_tidy "$files"; fi
    ;;
  *)
    echo "usage: scripts/check-style.sh [all|format|tidy|tidy-changed]" >&2
    exit 2
    ;;
esac
echo "check-style: $what: clean"
