#!/usr/bin/env bash
# Installs the Debian packages that are not yet there: deps/apt-packages.txt
# (building and running), plus deps/apt-packages-package.txt with --package,
# plus that and deps/apt-packages-test.txt with --tests, plus
# deps/apt-packages-bench.txt with --bench (which implies --tests). --cli
# installs only deps/apt-packages-cli.txt: what building voxadeo-cli alone
# and its package needs (no window, no front end).
# Runs apt-get update only when something is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
lists=("$here/deps/apt-packages.txt")
cli_only=""
for arg in "$@"; do
  case "$arg" in
    --cli) lists=("$here/deps/apt-packages-cli.txt"); cli_only=yes ;;
    --package) lists+=("$here/deps/apt-packages-package.txt") ;;
    --tests) lists+=("$here/deps/apt-packages-package.txt" "$here/deps/apt-packages-test.txt") ;;
    --bench) lists+=("$here/deps/apt-packages-package.txt" "$here/deps/apt-packages-test.txt"
                     "$here/deps/apt-packages-bench.txt") ;;
    *) echo "install-deps.sh: unknown argument $arg (expected --package, --tests, --bench or --cli)" >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | awk 'NF {print $1}' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# The front end's tools need Node.js and npm (not the command line alone). A
# Node.js from elsewhere (NodeSource brings npm with it) is used as it is;
# without one, Debian's own (18.20.4 on Debian 12, which the front end's
# packages are chosen for).
if [[ -n "$cli_only" ]]; then
  :
elif ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "Installing missing packages: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
