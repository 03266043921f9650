#!/usr/bin/env bash
# Builds the front end into ui/dist when its sources changed since the last
# build: installs the locked npm packages when node_modules is missing or older
# than the lock, then runs the Vite build.
set -euo pipefail
ui="$(cd "$(dirname "$0")/../ui" && pwd)"
cd "$ui"

if ! command -v npm >/dev/null; then
  echo "npm is missing: install Debian's nodejs and npm (scripts/install-deps.sh)" >&2
  exit 1
fi

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

stamp="dist/index.html"
stale=0
if [[ ! -f "$stamp" ]]; then
  stale=1
elif [[ -n "$(find index.html package.json package-lock.json vite.config.ts tsconfig.json src public -newer "$stamp" -print -quit 2>/dev/null)" ]]; then
  stale=1
fi
if ((stale)); then
  npm run --silent build
fi
