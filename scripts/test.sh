#!/usr/bin/env bash
# Builds everything, then runs every test inside a private D-Bus session with
# its own unlocked keyring and its own X server (scripts/with-test-services.sh).
# Extra arguments go to ctest (for example: -L unit).
#
#   test.sh --sanitize[=asan|=tsan] [CTEST ARGS]
# builds into build-asan/ with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs every test but the window and journey ones there, then builds the
# concurrent parts' tests into build-tsan/ with ThreadSanitizer and runs them
# (the service client's workers and rate gate, the run registry and cancel,
# the piecewise transcription, the command dispatcher). Any finding fails the
# test it shows up in. --sanitize=asan or --sanitize=tsan runs one half only
# (docs/development.md says when to run them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# The WebVTT files are read back by an independent parser from npm.
webvtt_packages() {
  local webvtt="$root/tests/subtitles/webvtt"
  if [[ ! -f "$webvtt/node_modules/.package-lock.json" || "$webvtt/package-lock.json" -nt "$webvtt/node_modules/.package-lock.json" ]]; then
    (cd "$webvtt" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

if [[ "${1:-}" != --sanitize && "${1:-}" != --sanitize=* ]]; then
  "$root/scripts/build.sh" --tests
  webvtt_packages
  # Tests run side by side, one per processor: most of them wait on a child
  # program, a server or the window. Those that share the display, the
  # keyring or the engines' cache say so (RUN_SERIAL, RESOURCE_LOCK).
  exec "$root/scripts/with-test-services.sh" \
    ctest --test-dir "$root/build" --output-on-failure --timeout 900 --parallel "$(nproc)" "$@"
fi
halves="${1#--sanitize}"
halves="${halves#=}"
case "$halves" in
  "") halves="asan tsan" ;;
  asan | tsan) ;;
  *) echo "test.sh: --sanitize takes asan or tsan, not $halves" >&2; exit 2 ;;
esac
shift

"$root/scripts/install-deps.sh" --tests
"$root/scripts/build-ui.sh"
webvtt_packages
supp="$root/tests/sanitizers"
# -O1 keeps the tests quick enough, asserts stay on (no NDEBUG).
configure() {  # folder, sanitizer flags
  local flags="-O1 -g -fno-omit-frame-pointer $2"
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$2" -DCMAKE_SHARED_LINKER_FLAGS="$2" \
    -DVOXADEO_BUILD_TESTS=ON >/dev/null
}
# Every finding ends the program with an error; leaks of the libraries we
# only call (GLib's and GTK's caches, fontconfig) are listed in lsan.supp.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

status=0
if [[ " $halves " == *" asan "* ]]; then
  configure "$root/build-asan" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  cmake --build "$root/build-asan" --parallel "$(nproc)"
  # Not C++ of ours under test: the front end's checks, the source checks, the
  # packages (a Release build of their own).
  "$root/scripts/with-test-services.sh" ctest --test-dir "$root/build-asan" --output-on-failure --timeout 1800 \
    -LE '^(window|journey)$' -E '^(ui_tests|package_contents|format_check|tidy_check|fuzz_short)$' "$@" || status=1
fi

if [[ " $halves " == *" tsan "* ]]; then
  configure "$root/build-tsan" "-fsanitize=thread"
  tsan_tests=(test_kairo_unit test_kairo test_pipeline test_lib test_e2e)
  cmake --build "$root/build-tsan" --parallel "$(nproc)" --target "${tsan_tests[@]}"
  "$root/scripts/with-test-services.sh" ctest --test-dir "$root/build-tsan" --output-on-failure --timeout 1800 \
    -R "$(grep -v '^#' "$supp/tsan-tests.txt" | paste -sd '|')" "$@" || status=1
fi
exit "$status"
