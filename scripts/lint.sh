#!/usr/bin/env bash
# The machine's checks of the sources, beside the tests:
#   lint.sh            all of them
#   lint.sh --format   the C++ files tracked by git match .clang-format
#                      (clang-format 14, nothing is rewritten)
#   lint.sh --tidy     clang-tidy's checks of .clang-tidy over src/, through
#                      the build's compile_commands.json (build/ or
#                      VOXADEO_BUILD_DIR); a file whose inputs have not changed
#                      since it last passed is not checked again
#   lint.sh --ui       npm run lint in ui/, when the front end has that script
# Exits non-zero on any finding. ctest runs --format and --tidy as
# format_check and tidy_check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VOXADEO_BUILD_DIR:-$root/build}"
jobs="${VOXADEO_LINT_JOBS:-$(nproc)}"

# Debian's clang-format 14 is the formatter of the tree: another version lays
# out some lines differently.
clang_format="$(command -v clang-format-14 || command -v clang-format || true)"
# clang 14 cannot parse g++ 12's <expected> (conditionally trivial special
# members), so the analysis runs on Debian's clang-tidy 16.
clang_tidy="$(command -v clang-tidy-16 || true)"

check_format() {
  if [[ -z "$clang_format" ]]; then
    echo "lint: clang-format is missing (./scripts/install-deps.sh --tests)" >&2
    return 1
  fi
  local files
  mapfile -t files < <(cd "$root" && git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
  if ((${#files[@]} == 0)); then
    echo "lint: no C++ files found" >&2
    return 1
  fi
  if (cd "$root" && "$clang_format" --dry-run -Werror "${files[@]}"); then
    echo "format: ${#files[@]} C++ files match .clang-format"
  else
    echo "format: the files above do not match .clang-format; fix them with:" >&2
    echo "  clang-format -i FILE..." >&2
    return 1
  fi
}

check_tidy() {
  if [[ -z "$clang_tidy" ]]; then
    echo "lint: clang-tidy-16 is missing (./scripts/install-deps.sh --tests)" >&2
    return 1
  fi
  if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "lint: $build/compile_commands.json is missing: build first (./scripts/build.sh --tests)" >&2
    return 1
  fi
  node "$root/scripts/tidy-files.mjs" "$clang_tidy" "$root" "$build" "$jobs"
}

check_ui() {
  if (cd "$root/ui" && node -e 'process.exit(require("./package.json").scripts?.lint ? 0 : 1)'); then
    (cd "$root/ui" && npm run --silent lint)
  else
    echo "ui: no lint script in ui/package.json, skipped"
  fi
}

what=("$@")
((${#what[@]})) || what=(--format --tidy --ui)
status=0
for step in "${what[@]}"; do
  case "$step" in
    --format) check_format || status=1 ;;
    --tidy) check_tidy || status=1 ;;
    --ui) check_ui || status=1 ;;
    *) echo "lint.sh: unknown argument $step (expected --format, --tidy or --ui)" >&2; exit 2 ;;
  esac
done
exit "$status"
