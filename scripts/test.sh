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

echo "== test model"
# The real Whisper model of the speech tests: downloaded once into the user's cache,
# converted and checked against its pinned digest. There is no fall-back: without
# it the test command fails here.
if ! ORVANE_TEST_WHISPER_MODEL=$(python3 "$here/tools/whisper_model/test_model.py"); then
  echo "test model: the real Whisper model could not be provided (see above); the speech tests need it" >&2
  exit 1
fi
export ORVANE_TEST_WHISPER_MODEL
echo "test model: $ORVANE_TEST_WHISPER_MODEL"

echo "== services"
# shellcheck source=scripts/services.sh
. "$here/scripts/services.sh"
start_test_services

echo "== tests"
build_dir=${ORVANE_BUILD_DIR:-$here/build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
# The speech tests' figures, which pass without being shown.
grep -h -E '^(word error rate|word errors:)' "$build_dir/Testing/Temporary/LastTest.log" || true
