#!/usr/bin/env bash
# Prints the size of the built front end's scripts and style sheets before
# compression (ui/dist, as the application embeds it) and fails when over a
# budget. Two budgets:
#   - the first screen, 250 KB: what the page loads before anything is
#     opened, that is the files index.html names and the scripts they import
#     statically, with their style sheets;
#   - everything, 350 KB: the first screen plus what is fetched on demand
#     (the dialogs and panels loaded with import() when first shown).
# Run after scripts/build-ui.sh.
set -euo pipefail
dist="$(cd "$(dirname "$0")/../ui/dist" && pwd)"
first_limit=$((250 * 1024))
total_limit=$((350 * 1024))

# The first screen's files: index.html's own, then each script's static
# imports (`import … from"./x.js"`; a dynamic `import("./x.js")` is on demand).
declare -A first=()
queue=()
while read -r name; do queue+=("$name"); done < <(grep -o '\(src\|href\)="/assets/[^"]*\.\(js\|css\)"' "$dist/index.html" |
  sed 's/.*"\/assets\/\(.*\)"/\1/')
while ((${#queue[@]})); do
  name="${queue[0]}"
  queue=("${queue[@]:1}")
  [[ -n "${first[$name]:-}" ]] && continue
  first[$name]=1
  [[ "$name" == *.js ]] || continue
  [[ -f "$dist/assets/$name" ]] || { echo "ui-size.sh: index.html names a missing assets/$name" >&2; exit 1; }
  while read -r imported; do queue+=("$imported"); done < <(
    grep -o 'import[^(;"]*from *"\./[^"]*\.js"\|import *"\./[^"]*\.js"' "$dist/assets/$name" | sed 's/.*"\.\/\(.*\)"/\1/')
  # A static chunk's style sheet goes with it (Vite names it like the chunk).
  [[ -f "$dist/assets/${name%.js}.css" ]] && queue+=("${name%.js}.css")
done

first_total=0
total=0
for file in "$dist"/assets/*.js "$dist"/assets/*.css; do
  [ -f "$file" ] || continue
  name="$(basename "$file")"
  size=$(stat -c %s "$file")
  total=$((total + size))
  when="on demand"
  if [[ -n "${first[$name]:-}" ]]; then
    first_total=$((first_total + size))
    when="first screen"
  fi
  printf '%-24s %8d bytes  %s\n' "$name" "$size" "$when"
done
awk -v t="$first_total" -v l=$((first_limit / 1024)) \
  'BEGIN { printf "first screen script + style sheet: %d bytes (%.1f KB of %d KB)\n", t, t / 1024, l }'
awk -v t="$total" -v l=$((total_limit / 1024)) \
  'BEGIN { printf "all scripts + style sheets: %d bytes (%.1f KB of %d KB)\n", t, t / 1024, l }'
((first_total <= first_limit && total <= total_limit))
