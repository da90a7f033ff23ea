#!/usr/bin/env bash
# Configures and builds one build tree (warnings are errors):
#   ./scripts/build.sh        the program, tests and benchmarks in build/
#   ./scripts/build.sh program  only the program in build/ (what the run command
#                             builds; it needs only what "setup.sh run" installs)
#   ./scripts/build.sh asan   tests and fuzz targets under AddressSanitizer and
#                             UndefinedBehaviorSanitizer, in build-asan/
#   ./scripts/build.sh tsan   tests under ThreadSanitizer, in build-tsan/
# ORVANE_BUILD_DIR moves build/; the sanitizer trees sit beside it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if ! command -v cargo >/dev/null && [ -f "$HOME/.cargo/env" ]; then . "$HOME/.cargo/env"; fi
base_dir=${ORVANE_BUILD_DIR:-$here/build}
kind=${1:-plain}
# The sanitizer trees use clang: its sanitizers come with libFuzzer, and it compiles
# the tests faster than gcc does.
sanitizer_args=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DORVANE_BUILD_BENCH=OFF)
case $kind in
  plain) build_dir=$base_dir args=(-DORVANE_SANITIZE= -DORVANE_FUZZ=OFF -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_BENCH=ON) ;;
  program) build_dir=$base_dir args=(-DORVANE_SANITIZE= -DORVANE_FUZZ=OFF -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF) ;;
  asan) build_dir=$base_dir-asan args=("${sanitizer_args[@]}" -DORVANE_SANITIZE=address -DORVANE_FUZZ=ON) ;;
  tsan) build_dir=$base_dir-tsan args=("${sanitizer_args[@]}" -DORVANE_SANITIZE=thread -DORVANE_FUZZ=OFF) ;;
  *)
    echo "usage: $0 [plain|program|asan|tsan]" >&2
    exit 2
    ;;
esac
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$build_dir"
