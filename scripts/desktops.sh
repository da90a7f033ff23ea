# Sourced by scripts/services.sh: the real GNOME and KDE Plasma Wayland desktops the
# portal tests run against. Each desktop lives in a Debian 13 root of its own, built
# once with debootstrap and cached outside the work tree; it is started headless as
# an unprivileged user, with its runtime folder bind-mounted at the same path on the
# host, so that a program built here talks to its compositor, session bus and portals.
# shellcheck shell=bash

ORVANE_DESKTOPS_CACHE=${ORVANE_DESKTOPS_CACHE:-/var/cache/orvane-desktops}
# The user the desktops run as, inside the roots and for the programs tested on them:
# the portals serve only callers of the session's own user.
export ORVANE_DESKTOP_UID=${ORVANE_DESKTOP_UID:-4711}
# The program's desktop entry tool, from the build tree.
ORVANE_DESKTOP_FILES_TOOL=${ORVANE_DESKTOP_FILES_TOOL:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/src/platform/linux/orvane-desktop-files}

# What each root holds beyond the minimal base, without the packages these merely
# recommend (which would double the roots' size). Changing a list rebuilds its root.
_orvane_desktop_packages() {
  local common="dbus dbus-user-session libglib2.0-bin xdg-desktop-portal pipewire wireplumber"
  case "$1" in
    gnome) echo "$common gnome-shell xdg-desktop-portal-gnome xwayland gsettings-desktop-schemas" ;;
    kde) echo "$common kwin-wayland xdg-desktop-portal-kde plasma-workspace libkf6service-bin libei1" ;;
    *) return 1 ;;
  esac
}

# The Debian mirror apt on this machine is set up with, read at run time so that no
# host name is written down anywhere: the first archive (not security) URI of the
# one-line or deb822 sources.
_orvane_debian_mirror() {
  local files=() f
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && files+=("$f")
  done
  ((${#files[@]})) || return 1
  awk '
    /^[[:space:]]*#/ { next }
    /^deb[[:space:]]/ {
      for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) break
      if ($i !~ /security/ && $(i + 1) ~ /^(bookworm|trixie|stable)$/) { print $i; exit }
    }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { if (uri !~ /security/ && $0 ~ /(bookworm|trixie|stable)([[:space:]]|$)/) { print uri; exit } }
    /^$/ { uri = "" }
  ' "${files[@]}" | head -n 1 | grep .
}

# Builds the root NAME (gnome or kde) under the cache unless it is there already with
# the same package list; loud on every failure. A half-built root is never kept.
build_desktop_root() {
  local name=$1 packages mirror root stamp
  packages=$(_orvane_desktop_packages "$name") || { echo "desktops: no root called $name" >&2; return 1; }
  root="$ORVANE_DESKTOPS_CACHE/$name"
  stamp="trixie no-recommends $packages"
  if [[ -f $root/.orvane-root && $(cat "$root/.orvane-root") == "$stamp" ]]; then
    return 0
  fi
  mirror=$(_orvane_debian_mirror) || { echo "desktops: no Debian mirror in apt's sources" >&2; return 1; }
  command -v debootstrap >/dev/null || { echo "desktops: debootstrap is missing (scripts/setup.sh test installs it)" >&2; return 1; }
  mkdir -p "$ORVANE_DESKTOPS_CACHE"
  rm -rf "$root" "$root.new"
  local started=$SECONDS
  echo "desktops: building the $name root (Debian 13)"
  if ! debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$ORVANE_DESKTOPS_CACHE/$name.log" 2>&1; then
    echo "desktops: debootstrap of the $name root failed:" >&2
    tail -n 30 "$ORVANE_DESKTOPS_CACHE/$name.log" >&2
    rm -rf "$root.new"
    return 1
  fi
  # shellcheck disable=SC2086
  if ! _orvane_in_root "$root.new" env DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update && apt-get install -y --no-install-recommends $packages && apt-get clean" >>"$ORVANE_DESKTOPS_CACHE/$name.log" 2>&1; then
    echo "desktops: installing the $name desktop into its root failed:" >&2
    tail -n 30 "$ORVANE_DESKTOPS_CACHE/$name.log" >&2
    rm -rf "$root.new"
    return 1
  fi
  _orvane_in_root "$root.new" useradd --uid "$ORVANE_DESKTOP_UID" --user-group --create-home --shell /bin/sh orvane
  echo "$stamp" >"$root.new/.orvane-root"
  mv "$root.new" "$root"
  echo "desktops: $name root built in $((SECONDS - started)) s, $(du -sh "$root" | cut -f1)"
}

# Runs a command in a root, in a mount namespace of its own so that nothing mounted
# for it outlives it.
_orvane_in_root() {
  local root=$1
  shift
  unshare --mount --propagation private -- sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
      mount -t sysfs sys "$root/sys" && exec chroot "$root" "$@"' sh "$root" "$@"
}

# Starts a desktop of a built root headless, as the desktop user, with its runtime
# folder at the same path on the host and in the root. Exports, per desktop NAME:
# ORVANE_TEST_<NAME>_RUNTIME (XDG_RUNTIME_DIR, holding the Wayland socket and "bus"),
# ORVANE_TEST_<NAME>_BUS (the session bus's address), ORVANE_TEST_<NAME>_WAYLAND, and
# ORVANE_TEST_<NAME>_DISPLAY with ORVANE_TEST_<NAME>_XAUTHORITY (its XWayland).
# The compositor's session is stopped when the shell exits.
start_desktop() {
  local name=$1 root="$ORVANE_DESKTOPS_CACHE/$1" dir="$ORVANE_SERVICES_DIR/$1" upper=${1^^}
  [[ -f $root/.orvane-root ]] || build_desktop_root "$name" || return 1
  local runtime="$dir/runtime" data="$dir/data" home="$dir/home"
  # A home of its own for each start: what the desktop remembers (settings, the
  # permission store, consent) begins empty and is shared by no other run.
  mkdir -p "$runtime" "$data/applications" "$home"
  chown "$ORVANE_DESKTOP_UID:$ORVANE_DESKTOP_UID" "$runtime" "$data" "$data/applications" "$home"
  chmod 700 "$home"
  chmod 700 "$runtime"
  # The desktop user reaches its folders through the services folder, sees nothing in it.
  chmod 711 "$ORVANE_SERVICES_DIR"
  chmod 755 "$dir" "$data" "$data/applications"
  # The portals serve only applications with a desktop file of their id, written by
  # the program's own entry tool; its command must exist in the root, or the entry
  # does not count, so it names one that does.
  "$ORVANE_DESKTOP_FILES_TOOL" entry /usr/bin/true "$data/applications/org.brenwick.orvane.desktop" || {
    echo "desktops: no desktop entry from $ORVANE_DESKTOP_FILES_TOOL (build the tree first)" >&2
    return 1
  }
  local session compositor
  case "$name" in
    gnome)
      # The user's earlier consent to the trigger shortcut, as the desktop keeps it:
      # binding it then shows no dialog.
      local shortcuts="/org/gnome/settings-daemon/global-shortcuts/org.brenwick.orvane/"
      session="gsettings set org.gnome.settings-daemon.global-shortcuts applications \"['org.brenwick.orvane']\" &&
        gsettings set org.gnome.settings-daemon.global-shortcuts.application:$shortcuts shortcuts \
          \"[('hold-to-talk', {'description': <'Hold to dictate'>, 'shortcuts': <['<Control><Alt>space']>})]\" &&
        exec gnome-shell --headless --wayland --virtual-monitor 1920x1080"
      compositor=org.gnome.Shell
      ;;
    kde)
      # KWin grants the portal its restricted protocols only once the service cache
      # knows the portal's desktop file, which needs the Plasma menu prefix.
      session="pipewire & wireplumber & kbuildsycoca6 >/dev/null 2>&1; kwin_wayland --virtual --width 1920 --height 1080 --no-lockscreen --xwayland"
      compositor=org.kde.KWin
      ;;
  esac
  setsid unshare --mount --propagation private --fork -- sh -c '
    root=$1 runtime=$2 data=$3 uid=$4 name=$5 session=$6 home=$7
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sys "$root/sys" &&
      mount -t tmpfs tmpfs "$root/tmp" && mount -t tmpfs tmpfs "$root/run" && mkdir -p "$root/run/dbus" \
         "$root/tmp/.X11-unix" "$root$runtime" "$root$data" &&
      chmod 1777 "$root/tmp/.X11-unix" && mount --bind "$runtime" "$root$runtime" && mount --bind "$data" "$root$data" &&
      mount --bind "$home" "$root/home/orvane" ||
      exit 1
    # The shell wants a system bus (and, with a seat folder under /run, logind): a
    # bus of the root'"'"'s own, and a /run without seats.
    chroot "$root" dbus-daemon --system --nofork --nopidfile &
    exec chroot "$root" setpriv --reuid="$uid" --regid="$uid" --init-groups env -i \
      HOME=/home/orvane USER=orvane LOGNAME=orvane PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
      XDG_DATA_DIRS="$data:/usr/local/share:/usr/share" XDG_SESSION_TYPE=wayland XDG_MENU_PREFIX=plasma- \
      XDG_CURRENT_DESKTOP="$([ "$name" = gnome ] && echo GNOME || echo KDE)" \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" \
      sh -c "dbus-daemon --session --address=unix:path=$runtime/bus --nofork --nopidfile &
        until [ -S $runtime/bus ]; do sleep 0.05; done; $session"
  ' sh "$root" "$runtime" "$data" "$ORVANE_DESKTOP_UID" "$name" "$session" "$home" </dev/null >"$dir/log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_desktop $pid")
  local i socket
  for ((i = 0; i < 600; i++)); do
    socket=$(cd "$runtime" 2>/dev/null && ls wayland-[0-9] 2>/dev/null | head -n 1)
    # Ready once the compositor has its name on the session bus.
    if [[ -n $socket ]] && setpriv --reuid="$ORVANE_DESKTOP_UID" --regid="$ORVANE_DESKTOP_UID" --clear-groups \
      gdbus call --address "unix:path=$runtime/bus" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$compositor" 2>/dev/null | grep -q true; then
      export "ORVANE_TEST_${upper}_RUNTIME=$runtime" "ORVANE_TEST_${upper}_BUS=unix:path=$runtime/bus" \
        "ORVANE_TEST_${upper}_WAYLAND=$socket" "ORVANE_TEST_${upper}_DATA=$data"
      # The root's libei, which needs nothing newer than the host's C library: the
      # tests' finger on KWin loads it from there.
      if [[ $name == kde ]]; then export ORVANE_TEST_KDE_LIBEI="$root/usr/lib/x86_64-linux-gnu/libei.so.1"; fi
      # The desktop's XWayland, reached from the host through its abstract socket:
      # the display its Xwayland was started on, with the key the compositor wrote
      # for it into the runtime folder.
      _orvane_xwayland "$upper" "$runtime" "$([[ $name == gnome ]] && echo gnome-shell || echo kwin_wayland)" ||
        return 1
      echo "services: $name on $runtime/$socket"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "services: the $name desktop did not start:" >&2
  tail -n 40 "$dir/log" >&2
  return 1
}

# Exports ORVANE_TEST_$1_DISPLAY and ORVANE_TEST_$1_XAUTHORITY (empty where the
# X server asks for no key) for the session whose runtime folder is $2 and whose
# compositor is the process named $3: the display its Xwayland runs on, or (KWin
# starts Xwayland at the first client) the one whose socket the compositor holds.
_orvane_xwayland() {
  local upper=$1 runtime=$2 name=$3 i p compositor display auth
  for ((i = 0; i < 300; i++)); do
    compositor=
    for p in $(pgrep -u "$ORVANE_DESKTOP_UID" -x "$name"); do
      if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$runtime"; then compositor=$p; fi
    done
    display=
    if [[ -n $compositor ]]; then
      # A running Xwayland names its display; a compositor that starts it at the first
      # client listens on the display's socket itself.
      for p in $(pgrep -P "$compositor" -x Xwayland); do
        display=$(tr '\0' '\n' <"/proc/$p/cmdline" | grep -m 1 -x ':[0-9]*')
      done
      [[ -n $display ]] || display=:$(find "/proc/$compositor/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
        tr -dc '0-9\n' | awk 'NR == FNR { inode[$1] = 1; next }
          ($7 in inode) && $8 ~ /^@\/tmp\/\.X11-unix\/X[0-9]+$/ { sub(/.*X/, "", $8); print $8; exit }' - /proc/net/unix)
    fi
    if [[ $display =~ ^:[0-9]+$ ]]; then
      auth=$(ls "$runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
      # mutter writes its key as it starts Xwayland.
      if [[ $name != gnome-shell || -n $auth ]]; then
        export "ORVANE_TEST_${upper}_DISPLAY=$display" "ORVANE_TEST_${upper}_XAUTHORITY=$auth"
        return 0
      fi
    fi
    sleep 0.1
  done
  echo "services: the desktop offers no XWayland in $runtime" >&2
  return 1
}

# Ends every process of a desktop: its own process group, led by pid.
_orvane_stop_desktop() {
  local i
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

