#!/usr/bin/env bash
# Runs a test binary's Secret Service tests against a real GNOME Keyring in a private
# D-Bus session, with a scratch home, so no user keyring or home is touched.
#   secret_service_session.sh <test binary> <gtest filter>
set -euo pipefail
binary="$1"
filter="$2"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tessary-keyring-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export TESSARY_TEST_SECRET_SERVICE=1
# The keyring daemon creates and unlocks the "login" collection with the password on its
# standard input; it ends with the session bus. The session is not exec'd: the scratch
# home is removed when it ends, and the test's status is this script's.
dbus-run-session -- bash -c '
  printf tessary-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$0" --gtest_filter="$1"' "$binary" "$filter"
