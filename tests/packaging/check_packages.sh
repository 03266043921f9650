#!/usr/bin/env bash
# Builds the packages with scripts/package.sh (a Release build of its own,
# kept between runs in BUILD_DIR) and checks what a user gets: the Debian
# package's files, dependencies and menu entry, and the per-user archive
# unpacked into a fresh folder, added to the menu and started on the X display.
# Usage: check_packages.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
work="$(mktemp -d /tmp/voxadeo-packages-XXXXXX)"
app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # description, then the command that must succeed
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

VOXADEO_DIST_DIR="$work/dist" VOXADEO_PACKAGE_BUILD_DIR="$build_dir" "$source_dir/scripts/package.sh"
version="$(sed -n 's/^project(voxadeo VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"
deb="$work/dist/voxadeo_${version}_amd64.deb"
tgz="$work/dist/voxadeo-${version}-linux-x86_64.tar.gz"
check "the Debian package is there" test -s "$deb"
check "the per-user archive is there" test -s "$tgz"

# --- the Debian package ---------------------------------------------------------
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/voxadeo ./usr/bin/voxadeo-cli ./usr/share/applications/com.voxadeo.app.desktop \
            ./usr/share/icons/hicolor/scalable/apps/com.voxadeo.app.svg \
            ./usr/libexec/voxadeo/whisper-server ./usr/libexec/voxadeo/llama-server; do
  check "the package holds $path" grep -qxF "$path" <<<"$contents"
done
check "the package holds no test program" bash -c '! grep -q -e automation -e test <<<"$1"' _ "$contents"
check "the package is not marked as a per-user installation" bash -c '! grep -q per-user-installation <<<"$1"' _ "$contents"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsodium23 ffmpeg fonts-liberation2 "gnome-keyring |"; do
  check "the package depends on $dep" grep -qF "$dep" <<<"$depends"
done
check "the package's version is $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
dpkg-deb -x "$deb" "$work/deb"
check "the menu entry is valid" desktop-file-validate "$work/deb/usr/share/applications/com.voxadeo.app.desktop"
check "the menu entry starts voxadeo" grep -qx 'Exec=voxadeo' "$work/deb/usr/share/applications/com.voxadeo.app.desktop"
check "the icon is an SVG" grep -q '<svg' "$work/deb/usr/share/icons/hicolor/scalable/apps/com.voxadeo.app.svg"
check "the program has no automation mode" bash -c '! grep -q -a -e VOXADEO_TEST_ -e automation-started "$1"' _ \
  "$work/deb/usr/bin/voxadeo"
check "the command line answers --help" "$work/deb/usr/bin/voxadeo-cli" --help
check "the package's engines run on any x86-64 processor" \
  "$source_dir/scripts/check-engines-portable.sh" "$work/deb/usr/libexec/voxadeo/whisper-server" \
  "$work/deb/usr/libexec/voxadeo/llama-server"

# A translation "Sur cet ordinateur" with the package's own engines and the
# tests' generated models, no key and no network.
if models="$("$source_dir/scripts/real-servers.sh" env 2>/dev/null)"; then
  speech_model="$(sed -n 's/^SPEECH_MODEL=//p' <<<"$models")"
  chat_model="$(sed -n 's/^CHAT_MODEL=//p' <<<"$models")"
  local_home="$work/local"
  mkdir -p "$local_home/data/com.voxadeo.app/models" "$local_home/out"
  printf '{"files":[{"id":"s","kind":"speech","path":"%s","name":"s"},{"id":"t","kind":"translation","path":"%s","name":"t"}]}' \
    "$speech_model" "$chat_model" >"$local_home/data/com.voxadeo.app/models/own-files.json"
  printf '{"speech":"s","translation":"t"}' >"$local_home/data/com.voxadeo.app/models/chosen.json"
  ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=5:duration=4 -f lavfi -i sine=duration=4 \
    -shortest "$local_home/talk.mp4"
  env -u VOXADEO_ENGINES_DIR XDG_DATA_HOME="$local_home/data" XDG_CONFIG_HOME="$local_home/config" \
    http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
    "$work/deb/usr/bin/voxadeo-cli" translate "$local_home/talk.mp4" --out "$local_home/out" --srt --local \
    >"$local_home/answer.json" 2>"$local_home/run.log" || cat "$local_home/run.log" >&2
  check "the package's engines translate on this computer" \
    grep -rqF "Bonjour à tous, voici la traduction." "$local_home/out"
else
  echo "no generated models (scripts/real-servers.sh prepare): the package's engines are not run" >&2
fi

# --- the per-user archive, from a fresh folder --------------------------------------
fresh="$work/home/Applications"
mkdir -p "$fresh"
tar -xzf "$tgz" -C "$fresh"
root="$fresh/voxadeo-${version}-linux-x86_64"
check "the archive holds one folder" test "$(ls "$fresh")" = "voxadeo-${version}-linux-x86_64"
check "the archive is marked as a per-user installation" test -f "$root/share/voxadeo/per-user-installation"
check "the archive's program is executable" test -x "$root/bin/voxadeo"
check "the archive's engines are executable" test -x "$root/libexec/voxadeo/whisper-server" -a \
  -x "$root/libexec/voxadeo/llama-server"
check "the archive records its version for the updater" test "$(cat "$root/share/voxadeo/version")" = "$version"
entry="$(XDG_DATA_HOME="$work/data" "$root/install-desktop-entry.sh")"
check "the menu entry lands in the user's data folder" test "$entry" = "$work/data/applications/com.voxadeo.app.desktop"
check "the user's menu entry is valid" desktop-file-validate "$entry"
check "the user's menu entry starts this folder's program" grep -qxF "Exec=\"$root/bin/voxadeo\"" "$entry"
check "the user's menu entry shows this folder's icon" test -f "$(sed -n 's/^Icon=//p' "$entry")"

if [[ -n "${DISPLAY:-}" ]]; then
  # Started from elsewhere, as the menu would.
  (cd / && exec "$root/bin/voxadeo") >"$work/app.log" 2>&1 &
  app_pid=$!
  shown=""
  for _ in $(seq 1 300); do
    if xdotool search --onlyvisible --pid "$app_pid" --name '^Voxadeo$' >/dev/null 2>&1; then shown=yes; break; fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "the unpacked program opens its window" test -n "$shown"
  kill -TERM "$app_pid"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  check "the unpacked program closes cleanly" test "$status" -eq 0
  if [[ -z "$shown" || "$status" -ne 0 ]]; then cat "$work/app.log" >&2; fi
else
  echo "no display: the window start is not checked" >&2
fi

ls -l "$deb" "$tgz"
exit $((failures > 0))
