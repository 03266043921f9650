#!/usr/bin/env bash
# Builds everything, then starts the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
"$root/build/bin/voxadeo-cli" --help
# The engines of "Sur cet ordinateur", when ./scripts/build.sh --engines made them.
if [[ -z "${VOXADEO_ENGINES_DIR:-}" && -x "$root/build/engines/llama-server" ]]; then
  export VOXADEO_ENGINES_DIR="$root/build/engines"
fi
# Without a display (a server, CI) the window opens on a virtual one.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: opening the window under Xvfb (xvfb-run)" >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$root/build/bin/voxadeo" "$@"
fi
exec "$root/build/bin/voxadeo" "$@"
