#!/usr/bin/env bash
# Runs a command beside a throw-away Secret Service: its own session bus
# (dbus-run-session), a gnome-keyring-daemon whose login keyring is created
# and unlocked with a throw-away password, a temporary HOME and no display.
# The keyring tests run only when KELTO_TEST_KEYRING=1, which this sets.
set -euo pipefail
if [ "${KELTO_IN_KEYRING_SESSION:-}" != 1 ]; then
  tmp=$(mktemp -d -t kelto-keyring-XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/run"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_CONFIG_HOME \
    -u GNOME_KEYRING_CONTROL \
    HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" KELTO_IN_KEYRING_SESSION=1 \
    dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
export KELTO_TEST_KEYRING_PASSWORD="kelto-test-$$"
printf %s "$KELTO_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export KELTO_TEST_KEYRING=1
exec "$@"
