#!/usr/bin/env bash
# Prints the size of the built front end's script and style sheet before
# compression (ui/dist, as the application embeds it) against its 250 KB
# budget; fails when over it. Run after scripts/build-ui.sh.
set -euo pipefail
assets="$(cd "$(dirname "$0")/../ui/dist/assets" && pwd)"
limit=$((250 * 1024))
total=0
for file in "$assets"/*.js "$assets"/*.css; do
  [ -f "$file" ] || continue
  size=$(stat -c %s "$file")
  total=$((total + size))
  printf '%-12s %8d bytes\n' "$(basename "$file")" "$size"
done
awk -v t="$total" -v l=$((limit / 1024)) 'BEGIN { printf "script + style sheet: %d bytes (%.1f KB of %d KB)\n", t, t / 1024, l }'
((total <= limit))
