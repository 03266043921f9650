#!/usr/bin/env bash
# The npm folders the build and the tests install (the front end's, the
# WebVTT reader's), each checked for a package that will not run on Debian
# 12's own Node.js. Installs the locked packages first where they are missing
# or older than the lock, as the build and scripts/test.sh do.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
folders=("$root/ui" "$root/tests/subtitles/webvtt")
for dir in "${folders[@]}"; do
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
exec node "$root/tests/node_engines/check_engines.mjs" "${folders[@]}"
