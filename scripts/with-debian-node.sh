#!/usr/bin/env bash
# Runs a command with Debian 12's own Node.js (the `nodejs` package, 18.20.4)
# first on PATH, on a machine that has another Node.js installed, without
# installing anything: the package and the few it needs to start are
# downloaded with `apt-get download` into build/debian-node/ (kept between
# runs) and unpacked there with `dpkg-deb -x`. Debian's node looks up some
# built-in modules in /usr/share/nodejs, so that folder from the unpacked
# packages is bind-mounted there in a private mount namespace that ends with
# the command. Needs root (unshare -m) and Debian 12's package lists.
#   with-debian-node.sh COMMAND [ARGS...]
#   with-debian-node.sh --ui-checks   the front end's build, lint, type check and tests
# npm itself (npm 9 on Debian 12) is not among them: run the tools' own
# programs, as --ui-checks does, in a folder that `npm ci` has filled.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...] | --ui-checks" >&2
  exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "with-debian-node.sh: needs root for its private mount namespace (unshare -m)" >&2
  exit 2
fi

cache="${VOXADEO_DEBIAN_NODE_DIR:-$root/build/debian-node}"
tree="$cache/root"
if [[ ! -x "$tree/usr/bin/node" ]]; then
  # Debian 12's own release of the package, whatever else apt prefers here.
  version="$(apt-cache madison nodejs | awk -F'|' '$2 ~ /^ *18\./ { gsub(/ /, "", $2); print $2; exit }')"
  if [[ -z "$version" ]]; then
    echo "with-debian-node.sh: no Debian 12 nodejs 18 in apt's lists (apt-get update first)" >&2
    exit 1
  fi
  rm -rf "$cache"
  mkdir -p "$cache/debs"
  (cd "$cache/debs" && apt-get -o APT::Sandbox::User=root download "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer \
    node-undici >/dev/null)
  for deb in "$cache"/debs/*.deb; do dpkg-deb -x "$deb" "$tree.tmp"; done
  mv "$tree.tmp" "$tree"
fi

if [[ "$1" == --ui-checks ]]; then
  # What `npm run lint`, `npm test` and `npm run build` run, minus npm.
  set -- sh -ec 'cd "$0/ui"
    node --version
    node node_modules/eslint/bin/eslint.js --max-warnings 0 .
    node node_modules/prettier/bin/prettier.cjs --check .
    node node_modules/typescript/bin/tsc --noEmit
    node node_modules/vitest/vitest.mjs run
    node node_modules/vite/bin/vite.js build' "$root"
fi

# /usr/share/nodejs exists on a machine with Debian's own Node.js packages;
# when it does not, the mount point made here goes again afterwards.
made_mount_point=0
if [[ ! -e /usr/share/nodejs ]]; then
  mkdir /usr/share/nodejs
  made_mount_point=1
fi
status=0
unshare -m -- sh -c 'mount --make-rprivate / && mount --bind "$0/usr/share/nodejs" /usr/share/nodejs && exec "$@"' \
  "$tree" env PATH="$tree/usr/bin:$PATH" LD_LIBRARY_PATH="$tree/usr/lib/x86_64-linux-gnu" "$@" || status=$?
if ((made_mount_point)); then rmdir /usr/share/nodejs; fi
exit "$status"
