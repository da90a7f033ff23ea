#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts Orvane.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
program="${ORVANE_BUILD_DIR:-$here/build}/src/main/orvane"
if [ ! -x "$program" ]; then
  echo "run: the libraries and tests are built, but this version has no program entry yet" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" --headless-ui "$@"
fi
exec "$program" "$@"
