#!/usr/bin/env bash
# Builds everything, then starts the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
"$root/build/bin/voxadeo-cli" --help
exec "$root/build/bin/voxadeo" "$@"
