#!/usr/bin/env bash
# The front end's lint (ESLint, Prettier's check, the type check) and tests
# (Vitest with jsdom), run by ctest as ui_tests. Installs the locked npm packages first when they are missing or
# older than the lock, as scripts/build-ui.sh does.
set -euo pipefail
ui="$(cd "$(dirname "$0")/../ui" && pwd)"
cd "$ui"

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

npm run --silent lint
npm test --silent
