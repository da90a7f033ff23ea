#!/usr/bin/env bash
# The desktop layer's back ends keep their display headers to themselves: Xlib's and
# the toolkit's X11 ones only in x11/, the Wayland client, protocol and layer-shell
# ones only in wayland/. Lists every include that breaks this, and fails on any.
set -euo pipefail
src=$1
status=0
check() {
    local folder=$1 pattern=$2
    local found
    found=$(grep -rnE --include='*.cpp' --include='*.h' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)" "$src" |
        grep -v "^$src/platform/linux/$folder/" || true)
    if [ -n "$found" ]; then
        echo "display headers outside platform/linux/$folder/:"
        echo "$found"
        status=1
    fi
}
check x11 'X11/|gdk/gdkx\.h|gdk/x11/'
check wayland 'wayland-[a-z-]+\.h|[a-z0-9-]+-(unstable|v[0-9])[a-z0-9-]*-client\.h|gtk-layer-shell/|gdk/gdkwayland\.h|gdk/wayland/'
exit $status
