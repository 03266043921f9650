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
# Builds everything, then runs every benchmark of bench/ (each prints its
# figures) inside the test services: a private D-Bus session and an Xvfb
# display, so window benchmarks run on a machine without a screen too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
for bench in window_bench; do
  echo "== $bench"
  "$root/scripts/with-test-services.sh" "$root/build/bin/$bench"
done
