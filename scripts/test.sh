#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting, builds
# everything, starts the services the tests use, and runs every test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

"$here/scripts/setup.sh"

echo "== clang-format"
git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  | xargs -r clang-format --dry-run --Werror

echo "== build"
"$here/scripts/build.sh"

echo "== services"
# shellcheck source=scripts/services.sh
. "$here/scripts/services.sh"
start_test_services

echo "== tests"
build_dir=${ORVANE_BUILD_DIR:-$here/build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
