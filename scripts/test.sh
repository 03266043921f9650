#!/usr/bin/env bash
# Builds everything, then runs every test inside a private D-Bus session with
# its own unlocked keyring and its own X server (scripts/with-test-services.sh).
# Extra arguments go to ctest (for example: -L unit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --tests
# The WebVTT files are read back by an independent parser from npm.
webvtt="$root/tests/subtitles/webvtt"
if [[ ! -f "$webvtt/node_modules/.package-lock.json" || "$webvtt/package-lock.json" -nt "$webvtt/node_modules/.package-lock.json" ]]; then
  (cd "$webvtt" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec "$root/scripts/with-test-services.sh" \
  ctest --test-dir "$root/build" --output-on-failure --timeout 900 "$@"
