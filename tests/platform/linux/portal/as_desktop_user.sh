#!/bin/sh
# Runs a test program as the test desktops' user (scripts/desktops.sh): the desktop
# portals answer only programs of their session's own user.
if [ -n "${ORVANE_DESKTOP_UID:-}" ] && [ "$(id -u)" = 0 ]; then
  exec setpriv --reuid="$ORVANE_DESKTOP_UID" --regid="$ORVANE_DESKTOP_UID" --clear-groups env HOME=/nonexistent "$@"
fi
exec "$@"
