#!/usr/bin/env bash
# Runs a command on a fresh virtual X display (Xvfb, software OpenGL) with the openbox window
# manager, as a person's desktop would show it; both end with the command.
# Usage: scripts/on-display.sh COMMAND [ARGS...]
set -uo pipefail

for tool in Xvfb openbox xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "on-display: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'kill "$wm" "$xvfb" 2>/dev/null; wait "$wm" "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT
mkfifo "$tmp/display"
# Xvfb picks a free display itself and writes its number on the descriptor.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp +extension GLX 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
if ! read -r -t 20 number <"$tmp/display"; then
  echo "on-display: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
# openbox keeps a log under XDG_CACHE_HOME: in the scratch folder, never in the user's home.
XDG_CACHE_HOME="$tmp" openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm=$!
# The window manager is ready when it has claimed the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
export QT_QPA_PLATFORM=xcb
"$@"
