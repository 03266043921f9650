#!/usr/bin/env bash
# Builds everything, then runs every test inside a private D-Bus session with
# its own unlocked keyring and its own X server (scripts/with-test-services.sh).
# Extra arguments go to ctest (for example: -L unit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --tests
exec "$root/scripts/with-test-services.sh" \
  ctest --test-dir "$root/build" --output-on-failure --timeout 900 "$@"
