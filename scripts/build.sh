#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
#   build.sh           what running needs: the two programs, tests off on a
#                      fresh build folder (scripts/run.sh)
#   build.sh --tests   everything: tests, benchmarks, the automation program
#                      (scripts/test.sh)
#   build.sh --bench   everything, with the benchmarks' own packages
#   build.sh --engines the speech and translation engines "Sur cet ordinateur"
#                      starts (whisper.cpp's and llama.cpp's servers, built once
#                      per machine by scripts/real-servers.sh: about 25 minutes
#                      on two cores), linked into build/engines, where
#                      scripts/run.sh points the application
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-}"
case "$mode" in
  "") "$root/scripts/install-deps.sh" ;;
  --tests | --bench) "$root/scripts/install-deps.sh" "$mode" ;;
  --engines)
    "$root/scripts/install-deps.sh"
    "$root/scripts/real-servers.sh" build
    mkdir -p "$root/build/engines"
    for name in whisper llama; do
      ln -sfn "$("$root/scripts/real-servers.sh" entry "$name")/bin/$name-server" "$root/build/engines/$name-server"
    done
    echo "engines: $root/build/engines (scripts/run.sh uses them; elsewhere set VOXADEO_ENGINES_DIR to it)"
    exit 0
    ;;
  *) echo "build.sh: unknown argument $mode (expected --tests, --bench or --engines)" >&2; exit 2 ;;
esac
"$root/scripts/build-ui.sh"
build_type="${VOXADEO_BUILD_TYPE:-RelWithDebInfo}"
if [[ -z "$mode" ]]; then
  # A build folder that already has the tests keeps them; a fresh one
  # compiles only what running needs.
  tests_flag=()
  [[ -f "$root/build/CMakeCache.txt" ]] || tests_flag=(-DVOXADEO_BUILD_TESTS=OFF)
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE="$build_type" "${tests_flag[@]}" >/dev/null
  cmake --build "$root/build" --parallel "$(nproc)" --target voxadeo voxadeo-cli
else
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE="$build_type" -DVOXADEO_BUILD_TESTS=ON >/dev/null
  cmake --build "$root/build" --parallel "$(nproc)"
fi
