# Sourced by scripts/test.sh: starts the services the tests talk to, each private
# to this run, and stops them when the shell exits.
# shellcheck shell=bash

ORVANE_SERVICES_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvane-services-XXXXXX")
export ORVANE_SERVICES_DIR
_orvane_cleanups=()

_orvane_stop_services() {
  local i
  for ((i = ${#_orvane_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${_orvane_cleanups[$i]}" || true
  done
  rm -rf "$ORVANE_SERVICES_DIR"
}
trap _orvane_stop_services EXIT
trap "exit 130" INT TERM

# A private PulseAudio server for the capture tests: its own runtime and state
# folders, a socket without authentication, and a null sink whose monitor is the
# default source, so that what a test plays into the sink is what the recorder
# hears. Root may run it as a per-user daemon (it only warns). PULSE_SERVER
# points the tests at it; it is stopped when the shell exits.
# An idle null sink renders two seconds ahead, which a new recording would miss;
# a low-latency reader kept on the monitor holds it to 10 ms blocks, and without
# rewinds a stream that starts playing is heard from its first sample.
start_pulseaudio() {
  local dir="$ORVANE_SERVICES_DIR/pulse"
  mkdir -p "$dir/runtime" "$dir/state"
  chmod 700 "$dir" "$dir/runtime" "$dir/state"
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=orvane_test_sink rate=48000 channels=2 norewinds=1 sink_properties=device.description=Orvane-Test-Sink
set-default-sink orvane_test_sink
set-default-source orvane_test_sink.monitor
PA
  HOME="$dir" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr \
    -n -F "$dir/default.pa" </dev/null >"$dir/log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  _orvane_await pulseaudio "$pid" "$dir/log" -- _orvane_quiet pactl --server="unix:$dir/native" info || return 1
  export PULSE_SERVER="unix:$dir/native"
  parec --latency-msec=10 --device=orvane_test_sink.monitor >/dev/null 2>>"$dir/log" &
  _orvane_cleanups+=("_orvane_stop_pid $!")
  echo "services: pulseaudio on $PULSE_SERVER"
}

# A private D-Bus session bus with an unlocked GNOME keyring on it, for the
# secret store's keychain tests. Bus and keyring get their own HOME and
# XDG_DATA_HOME under the services folder, so nothing reaches the user's
# keyrings; the keyring is created with a throwaway password (an empty one
# leaves the login collection uncreated). DBUS_SESSION_BUS_ADDRESS points the
# tests at the bus; both daemons are stopped when the shell exits.
start_keyring() {
  local dir="$ORVANE_SERVICES_DIR/keyring"
  mkdir -p "$dir/home" "$dir/data" "$dir/runtime" "$dir/control"
  chmod 700 "$dir" "$dir/home" "$dir/data" "$dir/runtime" "$dir/control"
  local private_env=(HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime")
  _orvane_start_bus dbus-daemon "$dir" "$dir/dbus.log" "${private_env[@]}" || return 1
  export DBUS_SESSION_BUS_ADDRESS="$_orvane_address"

  printf 'orvane-test' | env "${private_env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
    --control-directory="$dir/control" >"$dir/keyring.log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  _orvane_await gnome-keyring "$pid" "$dir/keyring.log" -- _orvane_keyring_serves || return 1
  secret-tool clear service org.brenwick.orvane.probe account probe 2>/dev/null || true
  echo "services: gnome-keyring on $DBUS_SESSION_BUS_ADDRESS"
}

# Whether the keyring on the session bus keeps a secret. Probe only once the daemon
# owns the Secret Service name: an earlier call would have the bus activate a second,
# locked keyring daemon.
_orvane_keyring_serves() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' &&
    printf 'probe' | secret-tool store --label="Orvane probe" service org.brenwick.orvane.probe account probe \
      2>/dev/null && [[ $(secret-tool lookup service org.brenwick.orvane.probe account probe 2>/dev/null) == probe ]]
}

# Prints the first line a service writes to file, waiting up to ten seconds while
# its process pid lives; prints nothing when none comes.
_orvane_first_line() {
  local file=$1 pid=$2 i line=
  for ((i = 0; i < 100; i++)); do
    line=$(head -n 1 "$file" 2>/dev/null || true)
    if [[ -n $line ]]; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  printf '%s' "$line"
}

# Waits up to ten seconds for the probe (the words after --, a command) to succeed
# while the service's process pid lives. When it does not, says that the service
# did not start and shows its logs (the words before --).
_orvane_await() {
  local name=$1 pid=$2 i
  local logs=()
  shift 2
  while [[ $1 != -- ]]; do
    logs+=("$1")
    shift
  done
  shift
  for ((i = 0; i < 100; i++)); do
    if "$@"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  _orvane_did_not_start "$name" "${logs[@]}"
}

# Says that the service called name did not start and shows its logs; fails.
_orvane_did_not_start() {
  echo "services: $1 did not start" >&2
  shift
  cat "$@" >&2
  return 1
}

# Runs a command with its output thrown away, for probes.
_orvane_quiet() {
  "$@" >/dev/null 2>&1
}

# Starts a D-Bus daemon of a service's own at dir/bus, in the environment of the
# words after the log (NAME=value), logging to log; sets _orvane_address to its
# address, or says that the service called name did not start.
_orvane_start_bus() {
  local name=$1 dir=$2 log=$3
  shift 3
  env "$@" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
    --print-address=3 3>"$dir/address" </dev/null >"$log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  _orvane_address=$(_orvane_first_line "$dir/address" "$pid")
  [[ -n $_orvane_address ]] || _orvane_did_not_start "$name" "$log"
}

# Starts an Xvfb of its own with one 1920x1080 monitor, which picks a free display
# number itself and reports it in dir/display, logging to log; sets _orvane_display
# to the display (":N"), or says that the service called name did not start.
_orvane_start_xvfb() {
  local name=$1 dir=$2 log=$3
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" </dev/null >"$log" 2>&1 &
  local pid=$! number
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  number=$(_orvane_first_line "$dir/display" "$pid")
  [[ -n $number ]] || _orvane_did_not_start "$name" "$log" || return 1
  _orvane_display=":$number"
}

# Stops a service started by this shell: TERM, then KILL when it has not gone
# after five seconds.
_orvane_stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A virtual X display for the desktop tests, one 1920x1080 monitor. Xvfb picks a
# free display number itself and reports it; DISPLAY points the tests at it. No
# window manager runs: the tests focus their windows themselves.
start_xvfb() {
  local dir="$ORVANE_SERVICES_DIR/xvfb"
  mkdir -p "$dir"
  _orvane_start_xvfb Xvfb "$dir" "$dir/log" || return 1
  export DISPLAY="$_orvane_display"
  echo "services: Xvfb on $DISPLAY"
}

# A second virtual display with a window manager (openbox) on it, for running the
# desktop tests once more the way a real desktop has them: windows are framed,
# focus goes through the window manager, and it publishes the active window and the
# work area. ORVANE_WM_DISPLAY names it; DISPLAY stays the bare one.
start_window_manager_display() {
  local dir="$ORVANE_SERVICES_DIR/wm"
  mkdir -p "$dir/config"
  _orvane_start_xvfb "the window manager's Xvfb" "$dir" "$dir/xvfb.log" || return 1
  local display=$_orvane_display
  DISPLAY="$display" XDG_CONFIG_HOME="$dir/config" openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  _orvane_await openbox "$pid" "$dir/openbox.log" -- _orvane_window_manager_on "$display" || return 1
  export ORVANE_WM_DISPLAY="$display"
  echo "services: openbox on $ORVANE_WM_DISPLAY"
}

# Whether a window manager has said on the display that it runs.
_orvane_window_manager_on() {
  DISPLAY="$1" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# The accessibility bus, started through the session bus of start_keyring the way
# a desktop session starts it: the first request for its address activates the
# bus launcher, which brings up the accessibility bus and its registry. Programs
# of the tests find it through that session bus.
start_accessibility_bus() {
  local i
  for ((i = 0; i < 100; i++)); do
    if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null |
      grep -q 'unix:'; then
      echo "services: accessibility bus on $DBUS_SESSION_BUS_ADDRESS"
      return 0
    fi
    sleep 0.1
  done
  echo "services: the accessibility bus did not start" >&2
  return 1
}

# A private bus standing in for the system bus, for the tests that play the
# system's login manager (sleep and wake). DBUS_SYSTEM_BUS_ADDRESS points the
# tests at it; nothing else of the machine's system bus is reached.
start_system_bus() {
  local dir="$ORVANE_SERVICES_DIR/system-bus"
  mkdir -p "$dir"
  chmod 700 "$dir"
  _orvane_start_bus "the private system bus" "$dir" "$dir/log" || return 1
  export DBUS_SYSTEM_BUS_ADDRESS="$_orvane_address"
  echo "services: system bus stand-in on $DBUS_SYSTEM_BUS_ADDRESS"
}

# A headless sway for the Wayland tests. sway refuses to run as root, so it runs as
# nobody, in folders of its own; the tests (root) reach its socket by its full path
# in ORVANE_TEST_WAYLAND_DISPLAY. WAYLAND_DISPLAY stays unset, so that every other
# test keeps its X11 session; the Wayland tests set it for what they start, with
# XDG_RUNTIME_DIR at ORVANE_TEST_WAYLAND_RUNTIME_DIR (GTK's Wayland clients need one).
# Its folders are outside the services folder, which nobody may not enter.
start_sway() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/orvane-sway-XXXXXX")
  _orvane_cleanups+=("rm -rf '$dir'")
  mkdir -p "$dir/runtime" "$dir/home"
  cat >"$dir/config" <<'SWAY'
xwayland disable
default_border none
focus_on_window_activation focus
SWAY
  chown -R nobody:nogroup "$dir"
  chmod 700 "$dir/runtime"
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$dir/config" \
    </dev/null >"$dir/log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  _orvane_await sway "$pid" "$dir/log" -- _orvane_wayland_socket_in "$dir/runtime" || return 1
  local socket=$_orvane_socket
  mkdir -p "$dir/clients"
  chmod 700 "$dir/clients"
  export ORVANE_TEST_WAYLAND_DISPLAY="$socket" ORVANE_TEST_WAYLAND_RUNTIME_DIR="$dir/clients"
  echo "services: sway on $ORVANE_TEST_WAYLAND_DISPLAY"
}

# Whether a compositor has made its socket in the runtime folder; sets _orvane_socket
# to its full path.
_orvane_wayland_socket_in() {
  _orvane_socket=$(find "$1" -maxdepth 1 -type s -name 'wayland-*' 2>/dev/null | head -n 1)
  [[ -n $_orvane_socket ]]
}

# PipeWire with its PulseAudio server, for running the capture and cue tests once
# more against what most desktops now run. Like start_pulseaudio it is private to
# this run: its own runtime, home and state folders, and its own session bus for the
# session manager (WirePlumber, which links streams to devices and keeps the
# defaults). A null sink (PipeWire's null-audio-sink adapter, made by
# pipewire-pulse's module-null-sink) is the default sink and its monitor the default
# source, as with PulseAudio. Root may run all three. ORVANE_PIPEWIRE_SERVER names
# the server (PULSE_SERVER is left to start_pulseaudio); everything stops when the
# shell exits.
start_pipewire() {
  local dir="$ORVANE_SERVICES_DIR/pipewire"
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir" "$dir/runtime"
  mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d"
  # The graph may run at 16 kHz when only 16 kHz streams play, as a desktop that
  # follows its streams' rate does; at Debian's fixed 48 kHz every test stream would
  # pass through two resamplers, and the recorder's test compares samples exactly.
  cat >"$dir/home/.config/pipewire/pipewire.conf.d/orvane-test.conf" <<'CONF'
context.properties = {
    default.clock.allowed-rates = [ 16000 48000 ]
}
CONF
  local private_env=(HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config"
    XDG_STATE_HOME="$dir/state" PIPEWIRE_RUNTIME_DIR="$dir/runtime" DISPLAY= WAYLAND_DISPLAY=)
  local server="unix:$dir/runtime/pulse/native"
  _orvane_start_bus "the bus of pipewire" "$dir" "$dir/dbus.log" "${private_env[@]}" || return 1
  private_env+=(DBUS_SESSION_BUS_ADDRESS="$_orvane_address")
  env "${private_env[@]}" pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  _orvane_cleanups+=("_orvane_stop_pid $!")
  env "${private_env[@]}" wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  _orvane_cleanups+=("_orvane_stop_pid $!")
  env "${private_env[@]}" pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
  local pid=$!
  _orvane_cleanups+=("_orvane_stop_pid $pid")
  _orvane_await pipewire "$pid" "$dir/pipewire.log" "$dir/wireplumber.log" "$dir/pipewire-pulse.log" -- \
    _orvane_pipewire_test_sink "$server" || return 1
  export ORVANE_PIPEWIRE_SERVER="$server"
  echo "services: pipewire-pulse on $ORVANE_PIPEWIRE_SERVER"
}

# Whether PipeWire's PulseAudio server at server has the test sink as its default
# and its monitor as the default source, setting them up as far as it can. The
# session manager is up once a default can be set: without it nothing links.
_orvane_pipewire_test_sink() {
  local server=$1
  pactl --server="$server" info >/dev/null 2>&1 &&
    { pactl --server="$server" list short sinks | grep -q orvane_test_sink ||
      pactl --server="$server" load-module module-null-sink sink_name=orvane_test_sink rate=48000 channels=2 \
        sink_properties=device.description=Orvane-Test-Sink >/dev/null 2>&1; } &&
    pactl --server="$server" set-default-sink orvane_test_sink 2>/dev/null &&
    pactl --server="$server" set-default-source orvane_test_sink.monitor 2>/dev/null &&
    [[ $(pactl --server="$server" get-default-source 2>/dev/null) == orvane_test_sink.monitor ]]
}

start_test_services() {
  start_pulseaudio
  start_keyring
  start_xvfb
  start_window_manager_display
  start_sway
  start_accessibility_bus
  start_system_bus
}

# shellcheck source=scripts/desktops.sh
. "$(dirname "${BASH_SOURCE[0]}")/desktops.sh"
