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

start_test_services() {
  :
}
