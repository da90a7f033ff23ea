#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting, builds
# everything, starts the services the tests use, and runs every test; then builds
# and runs the C++ tests again under AddressSanitizer with UndefinedBehaviorSanitizer
# (with the fuzz targets) and under ThreadSanitizer. Any sanitizer report fails it.
# Prints how long each phase took.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

build_dir=${ORVANE_BUILD_DIR:-$here/build}
timings=()
started=$SECONDS

# phase <name> <command...>: runs the command and notes its wall time.
phase() {
  local name=$1 begin=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%-22s %4d s' "$name" $((SECONDS - begin)))")
  echo "== $name took $((SECONDS - begin)) s"
}

print_timings() {
  echo "== timings"
  printf '  %s\n' "${timings[@]}"
  printf '  %-22s %4d s\n' total $((SECONDS - started))
}

check_format() {
  git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
    | xargs -r clang-format --dry-run --Werror
}

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" --timeout 600
}

# Sanitizer reports land in files too (see cmake/sanitizers.cmake), so that one from
# a child process whose exit status nobody checks still fails the run.
run_sanitized_tests() {
  local dir=$1 reports=$1/sanitizer-reports status=0
  rm -rf "$reports" && mkdir -p "$reports"
  run_tests "$dir" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:" >&2
    cat "$reports"/* >&2
    status=1
  fi
  return $status
}

phase setup "$here/scripts/setup.sh"
phase clang-format check_format
phase build "$here/scripts/build.sh"

echo "== services"
# shellcheck source=scripts/services.sh
. "$here/scripts/services.sh"
start_test_services

phase tests run_tests "$build_dir"
phase "build asan+ubsan" "$here/scripts/build.sh" asan
phase "tests asan+ubsan" run_sanitized_tests "$build_dir-asan"
phase "build tsan" "$here/scripts/build.sh" tsan
phase "tests tsan" run_sanitized_tests "$build_dir-tsan"
print_timings
