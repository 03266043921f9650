#!/usr/bin/env bash
# Builds everything, then runs every benchmark (build/bin/bench_*, such as
# bench_cues, bench_srt and bench_track, and the window benchmark) inside the test
# services (a private D-Bus session and an Xvfb display, so the window
# benchmark runs without a screen too).
#
# Only the figures are printed: what the programs under test write (FFmpeg,
# the core's log, the window's processes) goes to one log per benchmark in
# build/bench-logs/. The script ends with one table of every figure that has
# a target. A benchmark that fails makes the script fail, after the others
# have run.
#   bench.sh [NAME...]   only these benchmarks (e.g. bench_srt window_bench)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# A fresh clone has no build/ yet: the build's own log goes there.
mkdir -p "$root/build"
"$root/scripts/build.sh" --bench >"$root/build/bench-build.log" 2>&1 || {
  tail -n 30 "$root/build/bench-build.log" >&2
  exit 1
}
logs="$root/build/bench-logs"
rm -rf "$logs"
mkdir -p "$logs"

wanted=("$@")
status=0
failed=()
for bench in "$root"/build/bin/bench_* "$root"/build/bin/window_bench; do
  [ -x "$bench" ] || continue
  name="$(basename "$bench")"
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  echo "== $name (log: build/bench-logs/$name.log)"
  # Each benchmark appends its rows of the closing table there.
  export VOXADEO_BENCH_SUMMARY="$logs/$name.summary"
  # The figures are the benchmark's own standard output; standard error
  # (its programs' output and the log lines) stays in the log.
  "$root/scripts/with-test-services.sh" "$bench" 2>"$logs/$name.log" | tee -a "$logs/$name.figures"
  if ((PIPESTATUS[0] != 0)); then
    status=1
    failed+=("$name")
    echo "   FAILED; the last lines of its log:"
    tail -n 5 "$logs/$name.log" | sed 's/^/   | /'
  fi
done
if ((${#wanted[@]} == 0)); then
  echo "== front end size"
  size_out="$("$root/scripts/ui-size.sh")" || status=1
  echo "$size_out"
  # One row per budget: "LABEL: N bytes (KB of LIMIT KB)".
  sed -n 's/^\(.*\): [0-9]* bytes (\([0-9.]*\) KB of \([0-9]*\) KB)$/\1\t\2\t\3/p' <<<"$size_out" |
    while IFS=$'\t' read -r what kb limit; do
      met="$(awk -v k="$kb" -v l="$limit" 'BEGIN { print (k <= l ? "met" : "NOT MET") }')"
      printf 'front end %s\t%s KB\t<= %s KB\t%s\n' "$what" "$kb" "$limit" "$met"
    done >"$logs/ui-size.summary"
fi

echo
echo "== summary"
{
  printf 'BENCHMARK\tFIGURE\tVALUE\tTARGET\tRESULT\n'
  for rows in "$logs"/*.summary; do
    [ -f "$rows" ] || continue
    sed "s/^/$(basename "$rows" .summary)\t/" "$rows"
  done
  for name in "${failed[@]}"; do printf '%s\t(the benchmark failed)\t-\t-\tNOT MET\n' "$name"; done
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } rows = NR }
  END { for (r = 1; r <= rows; r++) { line = ""; for (i = 1; i <= 5; i++) line = line sprintf("%-" width[i] "s  ", cell[r, i]); sub(/ +$/, "", line); print line } }'
exit $status
