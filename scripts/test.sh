#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the formatting check, the debug build
# with warnings as errors, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# a short run of each fuzz target, and the Windows build under Wine (its unit tests, the
# service under Wine's service manager, and the black-box HTTP suites against it).
#   FUZZ_SECONDS  seconds per fuzz target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build test windows
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

step "formatting"
files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests fuzz tools -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror $files

for preset in debug asan; do
  step "build and test: $preset"
  cmake --preset "$preset" -DQUILLMAR_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

step "fuzz targets"
cmake --preset fuzz -DQUILLMAR_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  log="build/fuzz/$name.log"
  echo "fuzzing $name for ${FUZZ_SECONDS:-60}s"
  status=0
  "$target" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 "$corpus" >"$log" 2>&1 ||
    status=$?
  grep -E 'stat::number_of_executed_units' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    exit 1
  fi
done

step "the Windows build, tested under Wine"
cmake --preset windows -DQUILLMAR_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset windows -j "$jobs"
tests/wine/run_wine_tests.sh build/windows build/debug

step "all tests passed"
