#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts Orvane.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Only what building and running needs: the test tool chain is the test command's.
"$here/scripts/setup.sh" run
"$here/scripts/build.sh" program
program="${ORVANE_BUILD_DIR:-$here/build}/src/main/orvane"
if [ ! -x "$program" ]; then
  echo "run: the build did not produce $program" >&2
  exit 1
fi
# With a display the program runs on the desktop; without one it serves only the
# dashboard and prints its address as ORVANE_UI_URL=...
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" --headless-ui "$@"
fi
exec "$program" "$@"
