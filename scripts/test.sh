#!/usr/bin/env bash
# Builds everything, then runs every test inside a private D-Bus session with
# its own unlocked keyring and its own X server (scripts/with-test-services.sh).
# Extra arguments go to ctest (for example: -L unit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --tests
# The journeys (label "journey") are not yet steady: after a few runs in one X
# server their drags stop being taken. Run them on their own with
# `./scripts/test.sh -L journey` until that is mended.
[[ $# -gt 0 ]] || set -- -LE journey
exec "$root/scripts/with-test-services.sh" \
  ctest --test-dir "$root/build" --output-on-failure --timeout 900 "$@"
