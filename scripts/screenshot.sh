#!/bin/sh
# Takes the README's picture of the window under a private Xvfb, framed by
# a window manager's title bar as a desktop shows it:
#   scripts/screenshot.sh [BINARY] [OUTPUT] [WINDOW_MANAGER]
# The window manager (openbox by default) is needed only here:
# `apt-get install openbox`.
set -eu
binary=${1:-build/tolmeran}
output=${2:-docs/screenshot.png}
manager=${3:-openbox}
display=:$(( $$ % 500 + 300 ))
runtime=$(mktemp -d)
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
wm=""
cleanup() {
  [ -z "$app" ] || kill "$app" 2>/dev/null || true
  [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT INT TERM
export DISPLAY="$display" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
"$manager" >/dev/null 2>&1 &
wm=$!
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
"$binary" &
app=$!
window=$(xdotool search --sync --name '^TOLMERAN - Quenlivo$' | head -n 1)
sleep 0.5  # the first frame
import -frame -window "$window" "$output"
echo "wrote $output"
