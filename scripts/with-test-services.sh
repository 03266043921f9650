#!/usr/bin/env bash
# Runs a command with the services the tests use, all private to this run and
# stopped afterwards: a D-Bus session bus, a gnome-keyring daemon unlocked with
# a throw-away password, and an Xvfb display. HOME and the XDG folders point
# into a temporary folder so nothing of the user's own is read or written.
set -euo pipefail
if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

scratch="$(mktemp -d /tmp/voxadeo-services-XXXXXX)"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -m 700 "$scratch/run" "$scratch/home"
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_STATE_HOME="$scratch/home/.local/state"
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1

# A display of our own: the first free number from 90 up.
display=""
for n in $(seq 90 140); do
  if [[ ! -e "/tmp/.X11-unix/X$n" && ! -e "/tmp/.X$n-lock" ]]; then display=":$n"; break; fi
done
if [[ -n "$display" ]] && command -v Xvfb >/dev/null; then
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [[ -e "/tmp/.X11-unix/X${display#:}" ]] && break
    sleep 0.05
  done
  export DISPLAY="$display"
fi

# The inner shell starts the keyring on the new bus, then runs the command.
exec_inner='printf %s voxadeo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "$@"'
dbus-run-session -- sh -c "$exec_inner" sh "$@"
