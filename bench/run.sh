#!/bin/bash
# Measures build/tolmeran against its reference programs under an Xvfb of
# its own and prints one table. Usage: bench/run.sh [BUILD-DIR]
# BENCH_RUNS (start-up runs, default 21), BENCH_IDLE_S (default 10),
# BENCH_PRESSES (latency samples, default 30), BENCH_DRAIN (default 1000).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for program in tolmeran bench/bench_floor_xlib bench/bench_qt_one_button bench/bench_stub \
  bench/bench_spawn_loop; do
  if [ ! -x "$build/$program" ]; then
    echo "bench: $build/$program is not built" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/tolmeran-bench.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Qt warns without it, and must not share a runtime dir with a desktop.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# -displayfd picks a free display number and tells it once it listens.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "bench: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

/usr/bin/python3 "$here/bench.py" "$build" "$work"
