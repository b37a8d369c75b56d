#!/bin/sh
# Takes the README's picture of the window under a private Xvfb:
#   scripts/screenshot.sh [BINARY] [OUTPUT]
set -eu
binary=${1:-build/tolmeran}
output=${2:-docs/screenshot.png}
display=:$(( $$ % 500 + 300 ))
runtime=$(mktemp -d)
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() {
  [ -z "$app" ] || kill "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT INT TERM
export DISPLAY="$display" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
"$binary" &
app=$!
window=$(xdotool search --sync --name '^TOLMERAN - Quenlivo$' | head -n 1)
sleep 0.5  # the first frame
import -window "$window" "$output"
echo "wrote $output"
