#!/usr/bin/env bash
# Builds everything, then runs every benchmark (build/bin/bench_*, such as
# bench_cues, bench_srt and bench_track, and the window benchmark) inside the test services
# (a private D-Bus session and an Xvfb display, so the window benchmark runs
# without a screen too). Each prints its own figures; a benchmark that fails
# makes the script fail, after the others have run.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --bench || exit 1
status=0
for bench in "$root"/build/bin/bench_* "$root"/build/bin/window_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$root/scripts/with-test-services.sh" "$bench" || status=1
done
echo "== front end size"
"$root/scripts/ui-size.sh" || status=1
exit $status
