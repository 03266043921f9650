#!/usr/bin/env bash
# Builds everything, then runs every benchmark (build/bin/bench_*); each
# prints its own figures. A benchmark that fails makes the script fail, after
# the others have run.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" || exit 1
status=0
for bench in "$root"/build/bin/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" || status=1
done
exit $status
