#!/usr/bin/env bash
# Draws the two windows with the Windows build under Wine, on a virtual X display with Qt's windows platform
# plugin (not off screen), into docs/images/windows-*.png beside the Linux pictures.
#   scripts/windows/window-pictures.sh      (after scripts/test-windows.sh has built build-windows/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true; kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x1024x24 </dev/null >/dev/null 2>&1 &
xvfb=$!
export DISPLAY="$display" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i </dev/null >/dev/null 2>&1
mkdir -p "$work/out"
wine "$root/build-windows/bin/window-grabs.exe" -platform windows "Z:${work//\//\\}\\out" </dev/null
for name in http-window tcp-window; do
    cp "$work/out/$name.png" "$root/docs/images/windows-$name.png"
done
echo "wrote docs/images/windows-http-window.png and docs/images/windows-tcp-window.png"
