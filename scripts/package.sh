#!/usr/bin/env bash
# Builds the installable packages into dist/ from a Release build of the two
# programs (no tests, no automation program):
#   voxadeo_VERSION_amd64.deb             the Debian package (/usr/bin, menu entry, icon)
#   voxadeo-VERSION-linux-x86_64.tar.gz   the per-user archive: unpack it in any
#                                         folder you own, run bin/voxadeo; its
#                                         install-desktop-entry.sh adds it to the menu
#   voxadeo-cli_VERSION_amd64.deb         the command line alone, for servers: no
#                                         window, no credential store (built
#                                         without GTK or WebKit, in BUILD-cli/)
# With --cli only the last one is made, and only its build packages are
# installed (deps/apt-packages-cli.txt): what a server without a desktop needs.
# A release build that updates itself is configured here, at build time:
#   VOXADEO_UPDATE_HOST=downloads.example.org VOXADEO_UPDATE_PUBKEY=$(base64 -w0 release.pub) ./scripts/package.sh
# VOXADEO_DIST_DIR and VOXADEO_PACKAGE_BUILD_DIR replace dist/ and build-release/;
# VOXADEO_PACKAGE_BUILD_TYPE replaces Release (the tests' package check builds
# RelWithDebInfo, the tests' own build type, to reuse their compiled objects).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${VOXADEO_DIST_DIR:-$root/dist}"
build="${VOXADEO_PACKAGE_BUILD_DIR:-$root/build-release}"
build_type="${VOXADEO_PACKAGE_BUILD_TYPE:-Release}"
version="$(sed -n 's/^project(voxadeo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

cli_package() {
  cmake -S "$root" -B "$build-cli" -DCMAKE_BUILD_TYPE="$build_type" -DVOXADEO_BUILD_TESTS=OFF \
    -DVOXADEO_WINDOW=OFF -DVOXADEO_CREDENTIAL_STORE=OFF >/dev/null
  cmake --build "$build-cli" --parallel "$(nproc)" --target voxadeo-cli
  mkdir -p "$out"
  cpack --config "$build-cli/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
  rm -rf "$out/_CPack_Packages"
  ls -l "$out/voxadeo-cli_${version}_amd64.deb"
}

case "${1:-}" in
  "") ;;
  --cli)
    "$root/scripts/install-deps.sh" --cli
    cli_package
    exit 0
    ;;
  *) echo "package.sh: unknown argument $1 (expected --cli)" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh" --package
"$root/scripts/build-ui.sh"
# The engines of "Sur cet ordinateur": the same portable builds the tests run,
# from the cache scripts/real-servers.sh keeps (built there when missing).
"$root/scripts/real-servers.sh" build
engines="$("$root/scripts/real-servers.sh" entry whisper)/bin/whisper-server;$("$root/scripts/real-servers.sh" entry llama)/bin/llama-server"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" -DVOXADEO_BUILD_TESTS=OFF \
  -DVOXADEO_UPDATE_HOST="${VOXADEO_UPDATE_HOST:-}" -DVOXADEO_UPDATE_PUBKEY="${VOXADEO_UPDATE_PUBKEY:-}" \
  -DVOXADEO_ENGINE_PROGRAMS="$engines" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target voxadeo voxadeo-cli
desktop-file-validate "$root/packaging/com.voxadeo.app.desktop"

mkdir -p "$out"
# The Debian package.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"

# The per-user archive: the same installation under relative paths, marked as
# one the application may update itself.
name="voxadeo-$version-linux-x86_64"
stage="$(mktemp -d "$build/stage-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
mkdir -p "$stage/$name/share/voxadeo"
printf 'voxadeo %s: a per-user installation that updates itself\n' "$version" \
  >"$stage/$name/share/voxadeo/per-user-installation"
# The version the updater checks against the one announced and signed.
printf '%s\n' "$version" >"$stage/$name/share/voxadeo/version"
install -m 0755 "$root/packaging/install-desktop-entry.sh" "$stage/$name/install-desktop-entry.sh"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$out/$name.tar.gz" "$name"

ls -l "$out/voxadeo_${version}_amd64.deb" "$out/$name.tar.gz"
cli_package
