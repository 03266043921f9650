#!/usr/bin/env bash
# Cheap checks that keep the README and docs/ in step with the code:
# - every environment variable the programs and scripts read, and every
#   CMake option, is in docs/configuration.md;
# - every core command is in docs/cli.md, and so is every option of
#   `voxadeo-cli translate --help`;
# - every program the docs place in build/bin/ or build/test-bin/ is there;
# - every link between the README and docs/ reaches a file and a heading;
# - the README keeps its two set-up commands, and both help texts name every
#   exit status.
#   check_docs.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
build="$2"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

docs=("$src/README.md" "$src"/docs/*.md)
config="$src/docs/configuration.md"

# Environment variables: string literals in the C++ sources, ${NAME…} and
# $NAME in the shell scripts, process.env.NAME in the Node scripts.
mapfile -t variables < <({
  grep -rhoE '"(VOXADEO_[A-Z0-9_]+|SPDLOG_LEVEL|TMPDIR|XDG_[A-Z_]+_HOME)"' "$src/src" "$src/config" "$src/bench" | tr -d '"'
  grep -rhoE '\$\{?VOXADEO_[A-Z0-9_]+' "$src/scripts" | sed 's/^\${\{0,1\}//; s/^\$//'
  grep -rhoE 'process\.env\.VOXADEO_[A-Z0-9_]+' "$src/scripts" | sed 's/^process\.env\.//'
} | sort -u)
for name in "${variables[@]}"; do
  grep -q "\`$name\`" "$config" || fail "the variable $name is read but not in docs/configuration.md"
done
mapfile -t options < <(grep -rhoE '^\s*option\((VOXADEO_[A-Z0-9_]+)' "$src/CMakeLists.txt" "$src/src" | sed 's/.*(//' | sort -u)
for name in "${options[@]}"; do
  grep -q "\`$name\`" "$config" || fail "the CMake option $name is not in docs/configuration.md"
done

# Commands and the options of translate.
mapfile -t commands < <(grep -rhoE '\.name = "[a-z_]+"' "$src/src/core" | sed 's/.*"\(.*\)"/\1/' | sort -u)
for name in "${commands[@]}"; do
  grep -q "\`$name\`" "$src/docs/cli.md" || fail "the command $name is not in docs/cli.md"
done
cli="$build/bin/voxadeo-cli"
mapfile -t flags < <("$cli" translate --help | grep -oE '(^|[ [])--[a-z][a-z-]+' | sed 's/^[ []//' | sort -u)
for flag in "${flags[@]}"; do
  grep -q -- "\`$flag" "$src/docs/cli.md" || fail "translate's option $flag is not in docs/cli.md"
done
for help in "--help" "translate --help"; do
  text="$("$cli" $help)"
  for status in 0 1 2; do
    grep -qE "(status|,) $status |Exit status: .*\b$status\b" <<<"$text" ||
      fail "voxadeo-cli $help does not name the exit status $status"
  done
done

# Programs the docs name in the build folder (not those of other projects'
# builds, written ./build/bin/…).
mapfile -t programs < <(grep -hoE '(^|[^./])build/(bin|test-bin)/[A-Za-z0-9_-]+' "${docs[@]}" |
  sed -E 's/^[^b]*//' | sort -u)
for program in "${programs[@]}"; do
  [[ -x "$(dirname "$build")/$(basename "$build")/${program#build/}" ]] || fail "the docs name $program, which the build does not make"
done

# Links between the documents: the file, and the heading when one is named.
slug() { tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'; }
anchors_of() { grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ //' | slug; }
for doc in "${docs[@]}"; do
  dir="$(dirname "$doc")"
  while IFS= read -r link; do
    target="${link%%#*}"
    anchor=""
    [[ "$link" == *"#"* ]] && anchor="${link#*#}"
    file="$doc"
    [[ -n "$target" ]] && file="$dir/$target"
    if [[ ! -e "$file" ]]; then
      fail "${doc#"$src"/} links to $link: no such file"
      continue
    fi
    if [[ -n "$anchor" && "$file" == *.md ]] && ! anchors_of "$file" | grep -qxF "$anchor"; then
      fail "${doc#"$src"/} links to $link: no such heading"
    fi
  done < <(grep -oE '\]\([^)[:space:]]+\)' "$doc" | sed -E 's/^\]\(//; s/\)$//' | grep -vE '^[a-z]+:')
done
# And the places the sources point readers to.
grep -q '^## Who may use whom' "$src/docs/architecture.md" || fail "src/CMakeLists.txt points to a heading docs/architecture.md lacks"

# The README's set-up: the same two commands for a fresh Debian 12.
readme="$src/README.md"
[[ "$(grep -cE '^\./scripts/(run|test)\.sh( |$)' "$readme")" -eq 2 ]] ||
  fail "the README must keep exactly two set-up commands (./scripts/run.sh and ./scripts/test.sh)"

echo "${#variables[@]} variables, ${#options[@]} options, ${#commands[@]} commands, ${#flags[@]} options of translate, ${#programs[@]} programs checked; $failures failed"
[[ "$failures" -eq 0 ]]
