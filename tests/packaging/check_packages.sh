#!/usr/bin/env bash
# Builds the packages with scripts/package.sh (a build of its own, Release
# unless VOXADEO_PACKAGE_BUILD_TYPE says otherwise, kept between runs in
# BUILD_DIR) and checks what a user gets: the Debian package's files,
# dependencies and menu entry, the per-user archive
# unpacked into a fresh folder, added to the menu and started on the X
# display, and the command-line package a server gets, translating a video
# with the stand-in (STANDIN, build/bin/kairo-standin).
# Usage: check_packages.sh SOURCE_DIR BUILD_DIR STANDIN
set -euo pipefail
source_dir="$1"
build_dir="$2"
standin="$3"
work="$(mktemp -d /tmp/voxadeo-packages-XXXXXX)"
app_pid=""
standin_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null || true; fi
  if [[ -n "$standin_pid" ]]; then kill "$standin_pid" 2>/dev/null || true; fi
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
  # The engines hold their answers to a JSON schema, so the generated chat
  # model writes what the schema lets through, not its fixed sentence: a
  # SubRip file whose every cue has text.
  check "the package's engines translate on this computer" \
    bash -c 'srt="$(ls "$1"/*.srt)" && grep -q -- " --> " "$srt" &&
             awk "/ --> /{getline t; if (t == \"\") bad=1} END{exit bad}" "$srt"' _ "$local_home/out"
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

# --- the command-line package, for servers -----------------------------------------
cli_deb="$work/dist/voxadeo-cli_${version}_amd64.deb"
check "the command-line package is there" test -s "$cli_deb"
cli_contents="$(dpkg-deb -c "$cli_deb" | awk '{print $6}')"
check "the command-line package holds voxadeo-cli" grep -qxF ./usr/bin/voxadeo-cli <<<"$cli_contents"
check "the command-line package holds no window nor menu entry" \
  bash -c '! grep -q -e "/usr/bin/voxadeo$" -e applications -e icons <<<"$1"' _ "$cli_contents"
cli_depends="$(dpkg-deb -f "$cli_deb" Depends)"
for dep in ffmpeg libcurl4 libsodium23; do
  check "the command-line package depends on $dep" grep -qF "$dep" <<<"$cli_depends"
done
check "the command-line package depends on no desktop package ($cli_depends)" \
  bash -c '! grep -qiE "gtk|webkit|keyring|keepassxc|secret" <<<"$1"' _ "$cli_depends"
# What apt would install with it on a machine that has none of it: the whole
# closure of its dependencies holds no toolkit and no keyring either.
mapfile -t direct < <(tr ',' '\n' <<<"$cli_depends" | sed 's/(.*//; s/|.*//; s/ //g' | grep -v '^$')
closure="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${direct[@]}" 2>/dev/null | grep -v '^ ' | sort -u)"
check "what installing it pulls in ($(wc -l <<<"$closure") packages) holds no GTK, WebKit or keyring" \
  bash -c '[[ -n "$1" ]] && ! grep -qiE "^(libgtk|libwebkit|gnome-keyring|libsecret)" <<<"$1"' _ "$closure"
check "the two packages cannot be installed together" test "$(dpkg-deb -f "$cli_deb" Conflicts)" = voxadeo
check "the command-line build saw no GTK, WebKit or libsecret" \
  bash -c '! grep -qE "/lib(gtk|webkit|secret)" "$1"' _ "$build_dir-cli/CMakeCache.txt"
dpkg-deb -x "$cli_deb" "$work/cli-root"
cli="$work/cli-root/usr/bin/voxadeo-cli"
check "the command-line program links no GTK, WebKit, GLib or libsecret" \
  bash -c '! ldd "$1" | grep -qiE "gtk|webkit|glib|secret"' _ "$cli"
check "the command-line program answers --help" "$cli" --help

# A translation as a cluster node runs one: the key in a private file, the
# service given by flags, nothing saved before, no desktop session.
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=2 -f lavfi -i sine=frequency=440:duration=2 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$work/clip.mp4"
printf 'sk-node-key\n' >"$work/key" && chmod 600 "$work/key"
coproc STANDIN { exec "$standin" --api-key sk-node-key; }
standin_pid=$STANDIN_PID
read -r port_line <&"${STANDIN[0]}"
port="$(sed 's/[^0-9]//g' <<<"$port_line")"
mkdir -p "$work/node-home"
status=0
env -i PATH=/usr/bin:/bin HOME="$work/node-home" "$cli" translate "$work/clip.mp4" --out "$work/subtitles" \
  --api-key-file "$work/key" --base-url "http://127.0.0.1:$port/v1" --audio-model voxa-audio --text-model voxa-text \
  >"$work/cli.out" 2>"$work/cli.err" || status=$?
check "the installed command line translates with a key file" test "$status" -eq 0
check "its SubRip file holds the service's French" grep -q "FR: " "$(ls "$work"/subtitles/*.srt 2>/dev/null | head -1)"
check "its log file is written where the README says" test -s "$work/node-home/.local/state/com.voxadeo.app/logs/voxadeo-cli.log"
if [[ "$status" -ne 0 ]]; then cat "$work/cli.out" "$work/cli.err" >&2; fi

ls -l "$deb" "$tgz" "$cli_deb"
exit $((failures > 0))
