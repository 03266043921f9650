#!/bin/sh
# Puts Voxadeo in the desktop's menu for this folder: writes
# $XDG_DATA_HOME/applications/com.voxadeo.app.desktop (~/.local/share by
# default) pointing at the program and the icon beside this script. Run it
# again after moving the folder.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data/applications"
entry="$data/applications/com.voxadeo.app.desktop"
# Exec takes a quoted path; the Icon key takes an absolute file name.
sed -e "s|^Exec=.*|Exec=\"$here/bin/voxadeo\"|" \
    -e "s|^Icon=.*|Icon=$here/share/icons/hicolor/scalable/apps/com.voxadeo.app.svg|" \
    "$here/share/applications/com.voxadeo.app.desktop" >"$entry.tmp"
mv "$entry.tmp" "$entry"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$data/applications" >/dev/null 2>&1 || true
fi
echo "$entry"
