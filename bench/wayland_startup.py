"""Start-up on Wayland: TOLMERAN against the one-button Qt window, each a
client of a headless weston of its own. Prints one table row.

Usage: /usr/bin/python3 wayland_startup.py BUILD WORK

The moment a client first shows its window is the commit of the first
buffer attached to its toplevel's surface. Each client runs with
WAYLAND_DEBUG=client, and its protocol log is read from a pipe as it is
written, stamped on arrival: the log's own stamps are wall-clock
milliseconds modulo 2^32 and cannot be compared with the spawn time. Both
programs pay the same for the logging. Runs interleave, and the first two
rounds warm the caches and are dropped.
"""

import os
import re
import select
import signal
import statistics
import subprocess
import sys
import time

BUILD, WORK = sys.argv[1], sys.argv[2]
RUNS = int(os.environ.get("BENCH_RUNS", "21"))
SOCKET = "wayland-tolmeran-bench"
OUTPUT = (1280, 1024)
TIMEOUT_S = 20.0
GOAL = 1.05  # as on X11

TOPLEVEL_SURFACE = re.compile(rb"-> xdg_wm_base@\d+\.get_xdg_surface\(new id xdg_surface@\d+, "
                              rb"wl_surface@(\d+)\)")
REQUEST = re.compile(rb"-> wl_surface@(\d+)\.(attach|commit)\(")


def first_frame_ms(argv, env):
    """Milliseconds from just before spawn to the first commit of a buffer
    on the client's toplevel surface."""
    t0 = time.monotonic_ns()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    try:
        surface, attached, pending = None, False, b""
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            if not select.select([child.stderr], [], [], 0.5)[0]:
                continue
            chunk = os.read(child.stderr.fileno(), 1 << 16)
            if not chunk:
                break
            stamp = time.monotonic_ns()
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                if surface is None:
                    m = TOPLEVEL_SURFACE.search(line)
                    surface = m.group(1) if m else None
                    continue
                m = REQUEST.search(line)
                if not m or m.group(1) != surface:
                    continue
                if m.group(2) == b"attach":
                    attached = b"wl_buffer@" in line
                elif attached:
                    return (stamp - t0) / 1e6
        sys.exit(f"bench: {argv[0]} committed no frame on Wayland within {TIMEOUT_S:g} s")
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        child.stderr.close()


def main():
    runtime = os.path.join(WORK, "wayland-runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DISPLAY", "WAYLAND_", "QT_QPA", "DBUS_"))}
    env["XDG_RUNTIME_DIR"] = runtime
    with open(os.path.join(WORK, "weston.log"), "wb") as log:
        weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--socket={SOCKET}",
             f"--width={OUTPUT[0]}", f"--height={OUTPUT[1]}", "--idle-time=0"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + TIMEOUT_S
        while not os.path.exists(os.path.join(runtime, SOCKET)):
            if weston.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"bench: weston did not start; see {WORK}/weston.log")
            time.sleep(0.05)
        client_env = dict(env, WAYLAND_DISPLAY=SOCKET, QT_QPA_PLATFORM="wayland",
                          WAYLAND_DEBUG="client")
        tolmeran = [os.path.join(BUILD, "tolmeran")]
        # The reference opens at tolmeran's size on X11 (468 by 400 units).
        programs = {"qt": [os.path.join(BUILD, "bench", "bench_qt_one_button"), "468", "400"],
                    "tolmeran": tolmeran}
        figures = {name: [] for name in programs}
        print(f"bench: Wayland start-up, {RUNS} runs each ...", file=sys.stderr)
        for run in range(RUNS + 2):
            for name, argv in programs.items():
                value = first_frame_ms(argv, client_env)
                if run >= 2:
                    figures[name].append(value)
    finally:
        weston.terminate()
        weston.wait()
    qt, tol = (statistics.median(figures[n]) for n in ("qt", "tolmeran"))
    ratio = tol / qt if qt else float("nan")
    label = "start-up: spawn to first frame, ms"
    print(f"| {'on Wayland, headless weston (median)':<44} | {'Qt 1-btn':>9} | {'tolmeran':>9} | "
          f"{'ratio':>7} | {'goal':<10} | met |")
    print(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 9}|{'-' * 12}|-----|")
    print(f"| {label:<44} | {qt:>9.2f} | {tol:>9.2f} | {ratio:>6.2f}x | {f'<={GOAL}x Qt':<10} | "
          f"{'yes' if ratio <= GOAL else 'NO':<3} |")


if __name__ == "__main__":
    main()
