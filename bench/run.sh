#!/bin/bash
# Measures build/tolmeran against its reference programs under an Xvfb of
# its own, then on Wayland under a headless weston of its own, and prints
# the tables. Usage: bench/run.sh [BUILD-DIR]
# BENCH_RUNS (start-up runs, default 21), BENCH_IDLE_S (default 10),
# BENCH_PRESSES (latency samples, default 30), BENCH_DRAIN (default 1000),
# BENCH_PARTS (the parts to measure, default all; see README.md).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for program in tolmeran bench/bench_floor_xlib bench/bench_qt_one_button bench/bench_stub \
  bench/bench_spawn_loop bench/bench_text_intake bench/bench_qt_grow bench/bench_text_shapes \
  bench/bench_qt_click_spawn; do
  if [ ! -x "$build/$program" ]; then
    echo "bench: $build/$program is not built" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/tolmeran-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Qt warns without it, and must not share a runtime dir with a desktop.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# -displayfd picks a free display number and tells it once it listens.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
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

# A screen reader's desktop: a session bus with the AT-SPI bus and registry,
# and a listener for the events a reader hears. Only the runs that ask for
# it get the bus; the others run without one, as before.
dbus-daemon --session --nofork --nosyslog --address="unix:path=$work/bus" \
  --print-address=4 4>"$work/bus-address" >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/bus-address" ] && break
  sleep 0.1
done
reader_bus=$(head -n1 "$work/bus-address")
DBUS_SESSION_BUS_ADDRESS=$reader_bus /usr/libexec/at-spi-bus-launcher --launch-immediately \
  --a11y=1 >"$work/at-spi.log" 2>&1 &
pids+=($!)
DBUS_SESSION_BUS_ADDRESS=$reader_bus /usr/bin/python3 "$here/reader.py" >"$work/reader.log" 2>&1 &
pids+=($!)
sleep 1

BENCH_READER_BUS=$reader_bus /usr/bin/python3 "$here/bench.py" "$build" "$work"
case " ${BENCH_PARTS:-wayland} " in
  *" wayland "*)
    echo
    /usr/bin/python3 "$here/wayland_startup.py" "$build" "$work"
    ;;
esac
