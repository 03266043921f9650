#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer:
#   fuzz.sh [SECONDS] [TARGET...]
# builds the targets of fuzz/ with clang into build-fuzz/ (AddressSanitizer and
# UndefinedBehaviorSanitizer on), then runs each for SECONDS (60 by default)
# over its seed corpus fuzz/corpus/TARGET/ and the inputs it found before
# (build-fuzz/corpus/TARGET/). A crash stops that target: its input is
# written to build-fuzz/crashes/ and the script fails after the others ran.
# Once fixed, copy the input into fuzz/corpus/TARGET/ so that every run tries
# it again. TARGET: the names in fuzz/CMakeLists.txt without "fuzz_".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${VOXADEO_FUZZ_BUILD_DIR:-$root/build-fuzz}"

if ! command -v clang++-16 >/dev/null 2>&1; then
  "$root/scripts/install-deps.sh" --tests
fi
# clang 14 cannot parse g++ 12's <expected>; clang 16 can once it is told
# its concepts are C++20's.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags+=" -D__cpp_concepts=202002L -Wno-macro-redefined"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVOXADEO_FUZZ=ON -DVOXADEO_BUILD_TESTS=OFF -DVOXADEO_BUILD_UI=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_targets >"$build/build.log" 2>&1 || {
  tail -n 40 "$build/build.log" >&2
  exit 1
}

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd "$build/bin" && ls fuzz_* | sed 's/^fuzz_//')
fi
mkdir -p "$build/crashes" "$build/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$root/fuzz/corpus/$target"
  log="$build/logs/$target.log"
  # The targets' scratch files: libFuzzer ends a timed run without the
  # exit handlers that would remove them.
  scratch="$build/tmp/$target"
  rm -rf "$scratch" && mkdir -p "$scratch"
  # -timeout: one input taking 10 s is a hang; -rss_limit_mb: 2 GB is a leak
  # or a runaway allocation on this machine.
  if TMPDIR="$scratch" "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-20s %10s inputs in %s s, no crash\n' "$target" "${runs:-?}" "$seconds"
  else
    status=1
    printf '%-20s CRASH (log: %s)\n' "$target" "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -n 8 | sed 's/^/    /'
  fi
  rm -rf "$scratch"
done
exit "$status"
