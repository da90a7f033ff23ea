#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting, builds
# everything, starts the services the tests use, and runs every test; then builds
# and runs the C++ tests again under AddressSanitizer with UndefinedBehaviorSanitizer
# (with the fuzz targets) and under ThreadSanitizer. Any sanitizer report fails it.
#
# The test suites mostly wait (on sockets, the sound server, timers), so each one
# runs while the next build tree compiles; their output follows once they end.
# Prints how long each phase took and the whole.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

build_dir=${ORVANE_BUILD_DIR:-$here/build}
logs=$(mktemp -d "${TMPDIR:-/tmp}/orvane-test-XXXXXX")
started=$SECONDS
timings=()
failed=()

# phase <name> <command...>: runs the command in the foreground and notes its time.
phase() {
  local name=$1 begin=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  timings+=("$(printf '%-18s %5d s' "$name" $((SECONDS - begin)))")
  echo "== $name: $((SECONDS - begin)) s"
  if ((status != 0)); then failed+=("$name"); fi
  return $status
}

# background <name> <command...>: starts the command with its output in a log.
# finish <name>: waits for it, prints its output and notes its time.
declare -A pids begins
background() {
  local name=$1
  shift
  echo "== $name (in the background)"
  begins[$name]=$SECONDS
  "$@" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
}
finish() {
  local name=$1 status=0
  wait "${pids[$name]}" || status=$?
  echo "== $name"
  cat "$logs/$name.log"
  timings+=("$(printf '%-18s %5d s' "$name" $((SECONDS - begins[$name])))")
  echo "== $name: $((SECONDS - begins[$name])) s"
  if ((status != 0)); then failed+=("$name"); fi
}

check_format() {
  git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
    | xargs -r clang-format --dry-run --Werror
}

run_tests() {
  ctest --test-dir "$@" --output-on-failure -j "$(nproc)" --timeout 600
}

# Sanitizer reports land in files too (see cmake/sanitizers.cmake), so that one from
# a child process whose exit status nobody checks still fails the run.
run_sanitized_tests() {
  local dir=$1 reports=$1/sanitizer-reports status=0
  # Open to every user, as a temporary folder is: the programs that the tests run as
  # another user (sway's, the desktops') report there too.
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
  run_tests "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:"
    cat "$reports"/*
    status=1
  fi
  return $status
}

phase setup "$here/scripts/setup.sh" test
phase clang-format check_format
# The Debian 13 roots of the GNOME and KDE desktops (scripts/desktops.sh), built
# while the tree compiles when they are not cached yet.
# shellcheck source=scripts/desktops.sh
. "$here/scripts/desktops.sh"
build_desktop_roots() { build_desktop_root gnome && build_desktop_root kde; }
background desktops build_desktop_roots
phase build "$here/scripts/build.sh"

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
finish desktops
export ORVANE_DESKTOP_FILES_TOOL=$build_dir/src/platform/linux/orvane-desktop-files
start_desktops() { start_desktop gnome && start_desktop kde; }
phase "desktops start" start_desktops || true

# The Debian package of the tree just built: linted, installed, started and removed
# (scripts/package.sh). It takes seconds and touches none of the tests' files.
background package "$here/scripts/package.sh" check
background tests run_tests "$build_dir"
phase "build asan" "$here/scripts/build.sh" asan || true
finish tests
finish package
# The speech tests' figures, which pass without being shown.
grep -h -E '^(word error rate|word errors:)' "$build_dir/Testing/Temporary/LastTest.log" || true

# rerun <mark> <command...>: runs some tests once more in other surroundings. ctest
# keeps its logs in the build tree: the whole run's are put back after it, with this
# run's failures added to the list, each marked "(<mark>)".
rerun() {
  local mark=$1 temporary=$build_dir/Testing/Temporary status=0 file
  shift
  rm -f "$logs"/whole-*
  for file in LastTest.log LastTestsFailed.log; do
    if [[ -f $temporary/$file ]]; then cp "$temporary/$file" "$logs/whole-$file"; fi
  done
  rm -f "$temporary/LastTestsFailed.log" "$logs/rerun-failed.log"
  "$@" || status=$?
  if [[ -s $temporary/LastTestsFailed.log ]]; then
    sed "s/\$/ ($mark)/" "$temporary/LastTestsFailed.log" >"$logs/rerun-failed.log"
  fi
  for file in LastTest.log LastTestsFailed.log; do
    rm -f "$temporary/$file"
    if [[ -f $logs/whole-$file ]]; then cp "$logs/whole-$file" "$temporary/$file"; fi
  done
  if [[ -s $logs/rerun-failed.log ]]; then cat "$logs/rerun-failed.log" >>"$temporary/LastTestsFailed.log"; fi
  return $status
}

# The desktop layer's tests once more on a display that a window manager runs, as
# real desktops do: it frames the windows, moves the focus and holds key grabs of its
# own.
desktop_under_wm() {
  DISPLAY=$ORVANE_WM_DISPLAY ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -R '^DesktopTest\.'
}
phase "desktop under wm" rerun "under the window manager" desktop_under_wm || true

# The capture, cue and microphone-test tests (label "pulse") once more, against
# PipeWire's PulseAudio server, which most desktops now run.
pulse_under_pipewire() {
  start_pipewire && PULSE_SERVER=$ORVANE_PIPEWIRE_SERVER run_tests "$build_dir" -L pulse
}
phase "tests pipewire" rerun "under PipeWire" pulse_under_pipewire || true
if [[ " ${failed[*]} " != *" build asan "* ]]; then
  background "tests asan" run_sanitized_tests "$build_dir-asan"
fi
phase "build tsan" "$here/scripts/build.sh" tsan || true
if [[ -n ${pids["tests asan"]:-} ]]; then finish "tests asan"; fi
if [[ " ${failed[*]} " != *" build tsan "* ]]; then
  phase "tests tsan" run_sanitized_tests "$build_dir-tsan" || true
fi

# What failed, once more at the end, where a reader of only the last lines sees it.
summarise_failures() {
  local dir list
  for dir in "$build_dir" "$build_dir-asan" "$build_dir-tsan"; do
    list=$dir/Testing/Temporary/LastTestsFailed.log
    if [[ -s $list && $list -nt $logs ]]; then
      echo "failed in $(basename "$dir"):"
      sed 's/^/  /' "$list"
    fi
    if compgen -G "$dir/sanitizer-reports/*" >/dev/null; then
      echo "sanitizer reports in $(basename "$dir"):"
      grep -h -m 3 -E 'ERROR|WARNING|SUMMARY|runtime error' "$dir"/sanitizer-reports/* | sed 's/^/  /' || true
    fi
  done
}

echo "== timings"
printf '  %s\n' "${timings[@]}"
printf '  %-18s %5d s\n' total $((SECONDS - started))
summarise_failures
rm -rf "$logs"
if ((${#failed[@]})); then
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi
echo "== all passed"
