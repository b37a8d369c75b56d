"""Start-up, memory, idle, press-latency and queue-drain figures for TOLMERAN
and its references, printed as one table. Run by bench/run.sh under Xvfb.

All times are CLOCK_MONOTONIC, shared by this script, the X event watcher
thread and the command stub, so they can be compared directly.
"""

import os
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

from Xlib import X, display as xdisplay
from Xlib.ext import damage as xdamage  # noqa: F401 (registers the extension)
from Xlib.ext import xtest  # noqa: F401

BUILD, WORK = sys.argv[1], sys.argv[2]
RUNS = int(os.environ.get("BENCH_RUNS", "21"))
IDLE_S = float(os.environ.get("BENCH_IDLE_S", "10"))
PRESSES = int(os.environ.get("BENCH_PRESSES", "30"))
DRAIN = int(os.environ.get("BENCH_DRAIN", "1000"))
MEM_RUNS = int(os.environ.get("BENCH_MEM_RUNS", "3"))  # also drain runs

TOLMERAN = os.path.join(BUILD, "tolmeran")
FLOOR = os.path.join(BUILD, "bench", "bench_floor_xlib")
QT_ONE = os.path.join(BUILD, "bench", "bench_qt_one_button")
STUB = os.path.join(BUILD, "bench", "bench_stub")
SPAWN_LOOP = os.path.join(BUILD, "bench", "bench_spawn_loop")
TEXT_INTAKE = os.path.join(BUILD, "bench", "bench_text_intake")
QT_GROW = os.path.join(BUILD, "bench", "bench_qt_grow")
QT_CLICK = os.path.join(BUILD, "bench", "bench_qt_click_spawn")
TEXT_SHAPES = os.path.join(BUILD, "bench", "bench_text_shapes")
# Reload's standard error as lines x bytes a line, each larger than the
# screen one way or both.
SHAPES = [tuple(int(v) for v in shape.split("x")) for shape in os.environ.get(
    "BENCH_SHAPES", "1000000x5 10000x300 1000x2000 100x20000 50x200000 1x20000000").split()]
# Which parts to measure, for a run of a few rows; all by default ("wayland"
# is run.sh's).
PARTS = set(os.environ.get("BENCH_PARTS",
                           "startup memory latency reader drain intake shapes lines "
                           "wayland").split())
# The goals: start-up and memory against the one-button Qt window, the drain
# against the C loop.
START_GOAL = 1.05
RSS_GOAL = 1.1
# A long output's peak RSS growth against a plain Qt text field's for the
# same text.
RSS_SHAPE_GOAL = 1.1
LATENCY_GOAL_MS = 2
DRAIN_GOAL = 0.8
INTAKE_LINES = [int(n) for n in os.environ.get("BENCH_INTAKE_LINES",
                                               "1000000 10000000").split()]
# One line of so many characters, drawn with the view at its start and end.
LONG_LINES = [int(n) for n in os.environ.get("BENCH_LONG_LINES", "1000000 3000000").split()]

STUBS = os.path.join(WORK, "stubs")
LOG = os.path.join(STUBS, "log")


def now():
    return time.monotonic_ns()


def ms(ns):
    return ns / 1e6


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- stubs


def make_stubs():
    os.makedirs(STUBS, exist_ok=True)
    for name in ("systemctl", "sudo"):
        link = os.path.join(STUBS, name)
        if not os.path.exists(link):
            os.symlink(STUB, link)


def stub_setting(name, value):
    path = os.path.join(STUBS, name)
    if value is None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(value))
    os.rename(tmp, path)


def clear_log():
    with open(LOG, "w"):
        pass


def read_log():
    """[(name, start_ns, end_ns, args)] and {name: begin_ns} of slow runs."""
    runs, begins = [], {}
    try:
        with open(LOG) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return runs, begins
    for line in lines:
        words = line.split()
        if len(words) >= 3 and words[0] == "begin":
            begins[words[1]] = int(words[2])
        elif len(words) >= 3:
            runs.append((words[0], int(words[1]), int(words[2]), words[3:]))
    return runs, begins


def wait_log(count, timeout=10.0, poll=0.0005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        runs, _ = read_log()
        if len(runs) >= count:
            return runs
        time.sleep(poll)
    return read_log()[0]


# The session bus that run.sh starts with the AT-SPI registry and a
# listener on it, as a desktop with a screen reader running has.
READER_BUS = os.environ.get("BENCH_READER_BUS")


def child_env(reader=False):
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                 "QT_ACCESSIBILITY", "SESSION_MANAGER", "BENCH_READER_BUS"):
        env.pop(name, None)
    if reader:
        env["DBUS_SESSION_BUS_ADDRESS"] = READER_BUS
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["PATH"] = STUBS + ":/usr/bin:/bin"
    env["BENCH_STUB_DIR"] = STUBS
    env["QT_QPA_PLATFORM"] = "xcb"
    env["LC_ALL"] = "C.UTF-8"
    return env


def spawn(argv, log_name, reader=False):
    out = os.path.join(WORK, log_name)
    flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND
    return os.posix_spawn(
        argv[0], argv, child_env(reader),
        file_actions=[(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                      (os.POSIX_SPAWN_OPEN, 1, out, flags, 0o644),
                      (os.POSIX_SPAWN_OPEN, 2, out, flags, 0o644)],
        # Python ignores SIGPIPE; children start with every default.
        setsigdef=[signal.SIGPIPE, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM])


def stop(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


# ---------------------------------------------------------------- X side


class Watcher(threading.Thread):
    """Own X connection: sees top-level windows created, mapped and resized,
    and every rectangle drawn into them (DAMAGE, raw rectangles), each
    stamped when it arrived."""

    def __init__(self):
        super().__init__(daemon=True)
        self.d = xdisplay.Display()
        self.d.set_error_handler(lambda *a: None)
        if not self.d.has_extension("DAMAGE"):
            sys.exit("bench: the X server has no DAMAGE extension")
        self.d.damage_query_version()
        self.root = self.d.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()
        self.lock = threading.Lock()
        self.events = []  # (t, kind, window, x, y, w, h)
        self.damage_code = self.d.extension_event.DamageNotify
        self.damages = []
        self.tracking = True  # set by track(); read by the thread only
        self.want_tracking = True
        self.start()

    def track(self, on):
        """Turns the DAMAGE watch on or off (it makes the server send an event
        per rectangle drawn); returns once the thread has done it."""
        self.want_tracking = on
        while self.tracking != on:
            time.sleep(0.005)

    def run(self):
        fd = self.d.fileno()
        while True:
            if self.want_tracking != self.tracking:
                if not self.want_tracking:
                    for did in self.damages:
                        self.d.damage_destroy(did)
                    self.damages = []
                    self.d.sync()
                self.tracking = self.want_tracking
            if not self.d.pending_events():
                select.select([fd], [], [], 0.01)
            while self.d.pending_events():
                ev = self.d.next_event()
                t = now()
                rec = None
                if ev.type == X.CreateNotify and ev.parent == self.root:
                    if self.tracking:
                        self.damages.append(
                            ev.window.damage_create(xdamage.DamageReportRawRectangles))
                        self.d.flush()
                    rec = (t, "create", ev.window.id, ev.x, ev.y, ev.width, ev.height)
                elif ev.type == X.MapNotify and not ev.override:
                    rec = (t, "map", ev.window.id, 0, 0, 0, 0)
                elif ev.type == X.ConfigureNotify:
                    rec = (t, "configure", ev.window.id, ev.x, ev.y, ev.width, ev.height)
                elif ev.type == self.damage_code:
                    a = ev.area
                    rec = (t, "damage", ev.drawable.id, a.x, a.y, a.width, a.height)
                if rec:
                    with self.lock:
                        self.events.append(rec)

    def since(self, t0, kind=None, window=None):
        with self.lock:
            return [e for e in self.events if e[0] >= t0 and (kind is None or e[1] == kind)
                    and (window is None or e[2] == window)]

    def wait_drawn(self, t0, timeout=20.0):
        """(window, t_map, t_first_draw) for the first top-level mapped after t0."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            maps = self.since(t0, "map")
            if maps:
                window, t_map = maps[0][2], maps[0][0]
                drawn = self.since(t_map, "damage", window)
                if drawn:
                    return window, t_map, drawn[0][0]
            time.sleep(0.0005)
        return None

    def wait_quiet(self, window, quiet_s=0.3, timeout=5.0):
        """Waits until nothing was drawn into `window` for quiet_s."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            recent = self.since(now() - int(quiet_s * 1e9), "damage", window)
            if not recent:
                return True
            time.sleep(0.02)
        return False


class Pointer:
    """XTEST clicks through a connection of its own."""

    def __init__(self):
        self.d = xdisplay.Display()
        if not self.d.has_extension("XTEST"):
            sys.exit("bench: the X server has no XTEST extension")

    def window(self, wid):
        return self.d.create_resource_object("window", wid)

    def geometry(self, wid):
        g = self.window(wid).get_geometry()
        pos = self.window(wid).translate_coords(self.d.screen().root, 0, 0)
        return -pos.x, -pos.y, g.width, g.height

    def move(self, x, y):
        self.d.xtest_fake_input(X.MotionNotify, x=x, y=y)
        self.d.sync()

    def press(self):
        self.d.xtest_fake_input(X.ButtonPress, 1)
        self.d.sync()

    def release(self):
        """Sends the release; returns the moment it left for the server."""
        self.d.xtest_fake_input(X.ButtonRelease, 1)
        t = now()
        self.d.flush()
        return t

    def click(self, x, y):
        self.move(x, y)
        self.press()
        time.sleep(0.02)
        return self.release()

    def image(self, wid):
        """Rows of 0xRRGGBB pixels of the window."""
        win = self.window(wid)
        g = win.get_geometry()
        raw = win.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
        rows = []
        for y in range(g.height):
            row = raw[y * g.width * 4:(y + 1) * g.width * 4]
            rows.append([row[i] | row[i + 1] << 8 | row[i + 2] << 16
                         for i in range(0, len(row), 4)])
        return rows


def luma(p):
    return (299 * (p >> 16 & 255) + 587 * (p >> 8 & 255) + 114 * (p & 255)) // 1000


def find_buttons(pointer, wid, want):
    """A point inside each of the first `want` push buttons stacked at the
    top of the left column (window coordinates), found from their outlines
    in the window's image: a column scan meets a dark top and bottom edge per
    button, and the point lies left of the caption."""
    rows = pointer.image(wid)
    height, width = len(rows), len(rows[0])
    for x in range(12, min(60, width // 4)):
        dark = [luma(rows[y][x]) < 200 for y in range(height)]
        runs, y = [], 0
        while y < height:
            if dark[y]:
                top = y
                while y < height and dark[y]:
                    y += 1
                runs.append((top, y - 1))
            y += 1
        if len(runs) < 2 * want:
            continue
        boxes = [(runs[2 * i][0], runs[2 * i + 1][1]) for i in range(want)]
        heights = [b - a for a, b in boxes]
        gaps = [boxes[i + 1][0] - boxes[i][1] for i in range(want - 1)]
        if min(heights) >= 15 and max(heights) - min(heights) <= 2 and \
                (not gaps or max(gaps) - min(gaps) <= 2):
            # The left edge: walk left on the first button's middle row.
            mid = (boxes[0][0] + boxes[0][1]) // 2
            left = x
            while left > 0 and luma(rows[mid][left]) >= 200:
                left -= 1
            right = x
            while right < width - 1 and luma(rows[mid][right]) >= 200:
                right += 1
            cx = (left + right) // 2 if right < width - 1 else x + 20
            return [(cx, (a + b) // 2) for a, b in boxes]
    return None


# ---------------------------------------------------------------- /proc


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def kib(value):
    return int(value.split()[0])


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def switches(pid):
    """{thread name + tid: voluntary + involuntary context switches}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = proc_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        out[f"{st['Name']}/{tid}"] = (int(st["voluntary_ctxt_switches"])
                                      + int(st["nonvoluntary_ctxt_switches"]))
    return out


def schedstat(pid):
    """{tid: (ns on a CPU, ns waiting for one)} of every thread."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                on_cpu, waiting, _ = f.read().split()
        except FileNotFoundError:
            continue
        out[int(tid)] = (int(on_cpu), int(waiting))
    return out


def idle(pid, watcher, window):
    t0, ticks0, sw0 = now(), cpu_ticks(pid), switches(pid)
    time.sleep(IDLE_S)
    ticks1, sw1 = cpu_ticks(pid), switches(pid)
    per_thread = {k: sw1.get(k, 0) - v for k, v in sw0.items() if sw1.get(k, 0) - v}
    draws = len(watcher.since(t0, "damage", window))
    return ticks1 - ticks0, sum(per_thread.values()), per_thread, draws


# ---------------------------------------------------------------- figures


def launch(watcher, argv, log_name, reader=False):
    t0 = now()
    pid = spawn(argv, log_name, reader)
    got = watcher.wait_drawn(t0)
    if not got:
        stop(pid)
        sys.exit(f"bench: {argv[0]} showed no window; see {log_name}")
    window, t_map, t_drawn = got
    return pid, window, t_map - t0, t_drawn - t0


def startup(watcher, programs, reader=False):
    """Medians of ms from spawn to mapped and to first drawn, of the GUI
    thread's and all threads' ms on a CPU by the time the drawing is seen,
    of the threads by then, and of ms from mapped to first drawn (the first
    paint); runs interleaved."""
    figures = {name: ([], [], [], [], [], []) for name in programs}
    for run in range(RUNS + 2):
        for name, argv in programs.items():
            pid, _, mapped, drawn = launch(watcher, argv, f"{name}.log", reader)
            spent = schedstat(pid)
            stop(pid)
            if run >= 2:  # the first two warm the caches
                for figure, value in zip(figures[name], (
                        ms(mapped), ms(drawn), ms(spent.get(pid, (0, 0))[0]),
                        ms(sum(v[0] for v in spent.values())), len(spent),
                        ms(drawn - mapped))):
                    figure.append(value)
    return {name: tuple(median(f) for f in values) for name, values in figures.items()}


def memory_and_idle(watcher, pointer, name, argv, buttons):
    """Per run: VmHWM after start-up and after one press of every button,
    the idle cost before and after those presses, the threads, what is
    resident after them (files' pages, own memory, drawing buffers) and the
    window's size then."""
    rows = []
    for _ in range(MEM_RUNS):
        clear_log()
        pid, window, _, _ = launch(watcher, argv, f"{name}.log")
        watcher.wait_quiet(window)
        time.sleep(0.5)
        hwm_start = kib(proc_status(pid)["VmHWM"])
        idle_start = idle(pid, watcher, window)
        pressed = 0
        if buttons:
            x0, y0, _, _ = pointer.geometry(window)
            centres = find_buttons(pointer, window, buttons)
            if not centres:
                stop(pid)
                sys.exit(f"bench: cannot find the buttons of {name}")
            for cx, cy in centres:
                pointer.click(x0 + cx, y0 + cy)
                time.sleep(0.05)
                pressed += 1
            if name == "tolmeran":
                runs = wait_log(buttons)
                if len(runs) < buttons:
                    print(f"bench: only {len(runs)} of {buttons} commands ran", file=sys.stderr)
            watcher.wait_quiet(window)
            time.sleep(0.5)
        status = proc_status(pid)
        hwm_press = kib(status["VmHWM"])
        # What that memory is: pages of the libraries and files mapped, and
        # the program's own.
        files, own = kib(status["RssFile"]), kib(status["RssAnon"])
        # Shared memory is the drawing buffer the X server reads.
        buffers = kib(status["RssShmem"])
        size = tuple(pointer.geometry(window)[2:])
        idle_after = idle(pid, watcher, window)
        threads = int(proc_status(pid)["Threads"])
        stop(pid)
        rows.append((hwm_start, hwm_press, idle_start, idle_after, threads, files, own, buffers,
                     size))
    return rows


def press_latency(watcher, pointer, reader=False, reference=None):
    """Click on Stop -> stub start, and stub end -> first drawing of the
    output area afterwards; Quit in between so every Stop changes the text.
    With `reference` (bench_qt_click_spawn's argv), the same for its one
    button, whose texts take turns by themselves."""
    clear_log()
    stub_setting("sleep_each_ms", None)
    argv = reference or [TOLMERAN]
    name = os.path.basename(argv[0])
    pid, window, _, _ = launch(watcher, argv, f"{name}.log", reader)
    watcher.wait_quiet(window)
    x0, y0, width, _ = pointer.geometry(window)
    centres = find_buttons(pointer, window, 1 if reference else 6)
    if not centres:
        stop(pid)
        sys.exit(f"bench: cannot find the buttons of {name}")
    stop_at = (x0 + centres[0 if reference else 1][0], y0 + centres[0 if reference else 1][1])
    quit_at = None if reference else (x0 + centres[2][0], y0 + centres[2][1])
    count = 0

    def click_wait(at):
        nonlocal count
        t = pointer.click(*at)
        count += 1
        runs = wait_log(count)
        if len(runs) < count:
            stop(pid)
            sys.exit("bench: a press ran no command")
        return t, runs[-1]

    for at in (stop_at, quit_at or stop_at, stop_at, quit_at or stop_at):  # the window grows once
        click_wait(at)
        watcher.wait_quiet(window)
    to_start, to_drawn, missed = [], [], 0
    gui0 = schedstat(pid).get(pid, (0, 0))[0]
    for _ in range(PRESSES):
        if quit_at:
            click_wait(quit_at)
            watcher.wait_quiet(window, 0.1)
        # The command outlasts the press's own redraws (button, label), so
        # the first drawing after its end is the new output text.
        stub_setting("sleep_each_ms", 30)
        t_click, (_, t_start, t_end, _) = click_wait(stop_at)
        stub_setting("sleep_each_ms", None)
        watcher.wait_quiet(window, 0.1)
        x_half = width // 2
        drawn = [e for e in watcher.since(t_end, "damage", window) if e[3] + e[5] > x_half]
        to_start.append(ms(t_start - t_click))
        if drawn:
            to_drawn.append(ms(drawn[0][0] - t_end))
        else:
            missed += 1
    gui = ms(schedstat(pid).get(pid, (0, 0))[0] - gui0) / PRESSES
    stop(pid)
    return median(to_start), median(to_drawn), missed, gui


def shell_latency():
    """The same stub from a shell: writing the command line to a running
    sh -> stub start, and stub end -> the shell reporting it done."""
    clear_log()
    r, w = os.pipe()
    r2, w2 = os.pipe()
    pid = os.posix_spawn("/bin/sh", ["sh"], child_env(),
                         file_actions=[(os.POSIX_SPAWN_DUP2, r, 0),
                                       (os.POSIX_SPAWN_DUP2, w2, 1),
                                       (os.POSIX_SPAWN_CLOSE, w), (os.POSIX_SPAWN_CLOSE, r2)],
                         setsigdef=[signal.SIGPIPE])
    os.close(r)
    os.close(w2)
    reader = os.fdopen(r2)
    stub_setting("sleep_each_ms", 30)
    to_start, to_back = [], []
    for i in range(PRESSES + 4):
        t0 = now()
        os.write(w, b"systemctl stop nginx; echo done\n")
        reader.readline()
        t_back = now()
        _, t_start, t_end, _ = read_log()[0][-1]
        if i >= 4:
            to_start.append(ms(t_start - t0))
            to_back.append(ms(t_back - t_end))
    stub_setting("sleep_each_ms", None)
    os.close(w)
    reader.close()
    os.waitpid(pid, 0)
    return median(to_start), median(to_back)


def queue_drain(watcher, pointer):
    """DRAIN presses held behind one slow Stop, then actions per second from
    the stub's timestamps: DRAIN / (last end - slow end)."""
    clear_log()
    pid, window, _, _ = launch(watcher, [TOLMERAN], "tolmeran.log")
    watcher.wait_quiet(window)
    x0, y0, _, _ = pointer.geometry(window)
    centres = find_buttons(pointer, window, 6)
    if not centres:
        stop(pid)
        sys.exit("bench: cannot find tolmeran's buttons")
    at = (x0 + centres[1][0], y0 + centres[1][1])
    # The DAMAGE watch costs the server an event per rectangle drawn, which
    # is the bench's cost, not the program's: off while draining.
    watcher.track(False)
    hold_ms = 3000
    stub_setting("sleep_once_ms", hold_ms)
    pointer.click(*at)
    deadline = time.monotonic() + 5
    while "systemctl" not in read_log()[1] and time.monotonic() < deadline:
        time.sleep(0.001)
    sched0 = schedstat(pid)
    for i in range(DRAIN):
        pointer.d.xtest_fake_input(X.ButtonPress, 1)
        pointer.d.xtest_fake_input(X.ButtonRelease, 1)
        if i % 50 == 49:
            pointer.d.flush()
    pointer.d.sync()
    t_sent = now()
    runs = wait_log(DRAIN + 1, timeout=120, poll=0.05)
    sched1 = schedstat(pid)
    stub_setting("sleep_once_ms", None)
    stop(pid)
    watcher.track(True)
    _, begins = read_log()
    slow_begin = begins.get("systemctl", 0)
    slow = [r for r in runs if r[1] == slow_begin]
    if not slow:
        sys.exit("bench: the held Stop never finished")
    slow_end = slow[0][2]
    fast = [r for r in runs if r[1] > slow_end]
    held_in_time = t_sent < slow_end
    if not fast:
        return 0.0, 0, held_in_time, float("nan"), {}
    rate = len(fast) / ((fast[-1][2] - slow_end) / 1e9)
    # Where each press's time went: the GUI thread's time on a CPU, the
    # other threads' (the action thread's spawns), and all of them waiting
    # for a CPU. The held Stop's 3 s are spent asleep.
    spent = {tid: [b - a for a, b in zip(sched0.get(tid, (0, 0)), v)]
             for tid, v in sched1.items()}
    per = {"gui": ms(spent.get(pid, [0, 0])[0]) / len(fast),
           "others": ms(sum(v[0] for t, v in spent.items() if t != pid)) / len(fast),
           "waiting": ms(sum(v[1] for v in spent.values())) / len(fast)}
    return rate, len(fast), held_in_time, handoff(fast), per


def handoff(runs):
    """Median ms from one command's end to the next one's start."""
    return median([ms(runs[i + 1][1] - runs[i][2]) for i in range(len(runs) - 1)])


def spawn_floor(loops=3):
    """DRAIN runs of the same stub through proc::run in a tight loop, `loops`
    times: the medians of the rate and of the hand-over."""
    rates, gaps = [], []
    for _ in range(loops):
        clear_log()
        out = subprocess.run([SPAWN_LOOP, str(DRAIN), "systemctl", "stop", "nginx"],
                             env=child_env(), capture_output=True, text=True, check=True)
        start, end, failures = (int(v) for v in out.stdout.split())
        if failures:
            sys.exit(f"bench: {failures} spawns failed in the loop")
        runs = read_log()[0]
        rates.append(DRAIN / ((runs[-1][2] - start) / 1e9))
        gaps.append(handoff(runs))
    return median(rates), median(gaps)


def spawn_to_start():
    """Median ms from proc::run's call to the stub's start stamp, a fresh
    loop each time: what a press's command costs from the action thread on."""
    spans = []
    for _ in range(PRESSES):
        clear_log()
        out = subprocess.run([SPAWN_LOOP, "1", "systemctl", "stop", "nginx"],
                             env=child_env(), capture_output=True, text=True, check=True)
        start = int(out.stdout.split()[0])
        spans.append(ms(read_log()[0][0][1] - start))
    return median(spans)


# ---------------------------------------------------------------- table


def text_intake(lines):
    """bench_text_intake's figures for `lines` lines of Reload output: the
    longest GUI stall while they come in and while a short text replaces
    them, resident size before and after, the window's size, how long the
    replaced text took to give its memory back; what a select all and copy
    cost while a second text as long comes in (the keys answered and the
    selection drawn), the longest stall from them to the end of that
    intake, and whether the copy was whole."""
    out = subprocess.run([TEXT_INTAKE, str(lines)], env=child_env(), capture_output=True,
                         text=True, check=True).stdout.split()
    n, stall, replace, before, after, width, height, retire, select_copy, rest, whole = out
    return {"stall": float(stall), "replace": float(replace), "before": int(before),
            "after": int(after), "width": int(width), "height": int(height),
            "retire": float(retire), "select_copy": float(select_copy), "rest": float(rest),
            "whole": whole == "1"}


def qt_growth(width, height):
    """The longest GUI stall of an empty Qt window growing at once to
    `width` x `height`, and what a select all and copy over a Qt text field
    filling it cost (the keys answered and the selection drawn): the
    toolkit's floors for the first full growth and for a copy of a
    selection that size."""
    out = subprocess.run([QT_GROW, str(width), str(height)], env=child_env(),
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


def text_shape(lines, width, floor=False):
    """bench_text_shapes for `lines` lines of `width` bytes: the panel's
    longest GUI stalls (intake, select all + copy, replacement), its peak RSS
    growth, window size, scroll bars and whether the copy was whole; or, with
    `floor`, a plain Qt text field's stall and RSS growth for the same text."""
    out = subprocess.run([TEXT_SHAPES, str(lines), str(width), "qt" if floor else "panel"],
                         env=child_env(), capture_output=True, text=True, check=True,
                         timeout=900).stdout.split()
    if floor:
        return {"stall": float(out[0]), "grown": int(out[1])}
    stall, copy, replace, grown, w, h, bars, gone, whole = out
    return {"stall": float(stall), "copy": float(copy), "replace": float(replace),
            "grown": int(grown), "width": int(w), "height": int(h), "bars": int(bars),
            "gone": gone == "1", "whole": whole == "1"}


def long_line_repaint(chars, floor=False):
    """bench_text_shapes repaint: for one line of `chars` characters, Ctrl+End
    right after it arrived (the key and its repaint) and the longest 10 ms
    timer gap over the 2 s after it; then, the line measured, the median
    repaint with the view at its start and at its end, and the longest gap
    with the caret at its end (the blink)."""
    # Offscreen, where a shown window is active at once: under Xvfb with no
    # window manager the field would wait for ever for the focus it draws
    # the caret with.
    env = {**child_env(), "QT_QPA_PLATFORM": "offscreen"}
    out = subprocess.run([TEXT_SHAPES, "repaint", str(chars), "qt" if floor else "panel"],
                         env=env, capture_output=True, text=True, check=True,
                         timeout=900).stdout.split()
    key, jump, jump_gap, start, end, blink = (float(v) for v in out)
    return {"key": key, "jump": jump, "jump_gap": jump_gap, "start": start, "end": end,
            "blink": blink}


def long_line_rows():
    """Rows for a 1 M and a 3 M character line drawn, beside Qt's field."""
    rows = [f"| {'one long line, repaint (median)':<44} | {'Qt field':>9} | {'tolmeran':>9} | "
            f"{'goal':<10} | met |", f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 12}|-----|"]
    for chars in LONG_LINES:
        ours = long_line_repaint(chars)
        qt = long_line_repaint(chars, floor=True)
        for label, key, goal in (
                (f"{chars} chars, Ctrl+End as it arrives, ms", "key", None),
                ("  the repaint after it, ms", "jump", 16),
                ("  then longest timer gap over 2 s, ms", "jump_gap", 50),
                ("  view at the start, ms", "start", 16),
                ("  view at the end, ms", "end", 16),
                ("  caret at the end: longest timer gap, ms", "blink", 50)):
            met = "" if goal is None else "yes" if ours[key] <= goal else "NO"
            g = "" if goal is None else f"<= {goal} ms"
            rows.append(f"| {label:<44} | {qt[key]:>9.1f} | {ours[key]:>9.1f} | "
                        f"{g:<10} | {met:<3} |")
    return rows


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    make_stubs()
    clear_log()
    watcher = Watcher()
    pointer = Pointer()

    # The references take the size tolmeran actually opens at.
    pid, window, _, _ = launch(watcher, [TOLMERAN], "tolmeran.log")
    _, _, width, height = pointer.geometry(window)
    stop(pid)
    size = [str(width), str(height)]
    programs = {"floor": [FLOOR] + size, "qt": [QT_ONE] + size, "tolmeran": [TOLMERAN]}

    start = mem = lat = qt_lat = reader_start = reader_lat = reader_qt_lat = shell = drain = None
    intakes, shapes = {}, {}  # a part not measured prints its heading alone
    if "startup" in PARTS:
        print(f"bench: start-up, {RUNS} runs each ...", file=sys.stderr)
        start = startup(watcher, programs)
    if "memory" in PARTS:
        print(f"bench: memory and idle, {MEM_RUNS} runs each ...", file=sys.stderr)
        mem = {"tolmeran": memory_and_idle(watcher, pointer, "tolmeran", programs["tolmeran"],
                                           6)}
        # The presses' failure texts grow tolmeran's window; the Qt window's
        # one press grows it to the same size, so the drawing buffers match.
        grown = [str(v) for v in max(row[8] for row in mem["tolmeran"])]
        mem["floor"] = memory_and_idle(watcher, pointer, "floor", programs["floor"], 0)
        mem["qt"] = memory_and_idle(watcher, pointer, "qt", programs["qt"] + grown, 1)
    if "latency" in PARTS:
        print(f"bench: press latency, {PRESSES} presses ...", file=sys.stderr)
        lat = press_latency(watcher, pointer)
        qt_lat = press_latency(watcher, pointer, reference=[QT_CLICK] + size)
    if "reader" in PARTS and READER_BUS:
        print("bench: the same with a screen reader's bus ...", file=sys.stderr)
        reader_start = startup(watcher, {"qt": programs["qt"], "tolmeran": programs["tolmeran"]},
                               reader=True)
        reader_lat = press_latency(watcher, pointer, reader=True)
        reader_qt_lat = press_latency(watcher, pointer, reader=True,
                                      reference=[QT_CLICK] + size)
    if lat or reader_lat:
        shell = shell_latency() + (spawn_to_start(),)
    if "drain" in PARTS:
        print(f"bench: queue drain, {DRAIN} held presses ...", file=sys.stderr)
        # Each drain beside a C loop run straight after it: the load of a
        # shared machine changes within a minute.
        drains, floors = [], []
        for _ in range(MEM_RUNS):
            drains.append(queue_drain(watcher, pointer))
            floors.append(spawn_floor(1))
        drain = {"rate": median([d[0] for d in drains]), "drained": min(d[1] for d in drains),
                 "held_in_time": all(d[2] for d in drains),
                 "gap": median([d[3] for d in drains]),
                 "spent": {k: median([d[4][k] for d in drains if d[4]])
                           for k in ("gui", "others", "waiting")},
                 "floor_rate": median([f[0] for f in floors]),
                 "floor_gap": median([f[1] for f in floors]),
                 "ratio": median([d[0] / f[0] for d, f in zip(drains, floors)])}
    if "intake" in PARTS:
        print(f"bench: long output, {INTAKE_LINES} lines x {MEM_RUNS} ...", file=sys.stderr)
        for n in INTAKE_LINES:
            runs = [text_intake(n) for _ in range(MEM_RUNS)]
            intakes[n] = {k: median([r[k] for r in runs]) for k in runs[0] if k != "whole"}
            intakes[n]["whole"] = all(r["whole"] for r in runs)
        sizes = {(t["width"], t["height"]) for t in intakes.values()}
        floors = {size: [qt_growth(*size) for _ in range(MEM_RUNS)] for size in sizes}
        growth_floor = {size: median([f[0] for f in runs]) for size, runs in floors.items()}
        select_floor = {size: median([f[1] for f in runs]) for size, runs in floors.items()}
    if "shapes" in PARTS:
        print(f"bench: output larger than the screen, {len(SHAPES)} shapes x {MEM_RUNS} ...",
              file=sys.stderr)
        for count, line_bytes in SHAPES:
            runs = [text_shape(count, line_bytes) for _ in range(MEM_RUNS)]
            floors = [text_shape(count, line_bytes, floor=True) for _ in range(MEM_RUNS)]
            shapes[(count, line_bytes)] = (runs, floors)

    def med(name, index):
        return median([row[index] for row in mem[name]])

    def idle_med(name, index, part):
        return median([row[index][part] for row in mem[name]])

    # The printed table; the loops below have names of their own.
    table = []
    add = table.append
    add(f"TOLMERAN bench: nproc {os.cpu_count()}, window {width}x{height}, "
        f"start-up medians of {RUNS} runs, memory/idle of {MEM_RUNS}, "
        f"latency of {PRESSES} presses, drain of {DRAIN} x {MEM_RUNS}")
    add("")
    add(f"| {'figure':<44} | {'floor':>9} | {'Qt 1-btn':>9} | {'tolmeran':>9} | "
        f"{'ratio':>7} | {'goal':<10} | met |")
    add(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 11}|{'-' * 9}|{'-' * 12}|-----|")

    def row(label, floor, qt, tol, r, goal, met):
        def f(v):
            return f"{v:>9.2f}" if isinstance(v, float) else f"{v:>9}"
        rtext = f"{r:>6.2f}x" if isinstance(r, float) else f"{r:>7}"
        add(f"| {label:<44} | {f(floor)} | {f(qt)} | {f(tol)} | {rtext} | {goal:<10} | "
            f"{('yes' if met else 'NO') if met is not None else '':<3} |")

    if start:
        for index, label in ((0, "start-up: spawn to window mapped, ms"),
                             (1, "start-up: spawn to first drawn, ms")):
            r = ratio(start["tolmeran"][index], start["qt"][index])
            row(label, start["floor"][index], start["qt"][index], start["tolmeran"][index], r,
                f"<={START_GOAL}x Qt", r <= START_GOAL)
        for index, label in ((2, "  by then, the GUI thread on a CPU, ms"),
                             (3, "  by then, all threads on a CPU, ms"),
                             (4, "  by then, threads"),
                             (5, "  from mapped to first drawn, ms")):
            row(label, start["floor"][index], start["qt"][index], start["tolmeran"][index],
                ratio(start["tolmeran"][index], start["qt"][index]) if index != 4 else "", "",
                None)
    if mem:
        for index, label in ((0, "peak RSS after start-up, KiB"),
                             (1, "peak RSS after every button once, KiB")):
            r = ratio(med("tolmeran", index), med("qt", index))
            row(label, med("floor", index), med("qt", index), med("tolmeran", index), r,
                f"<={RSS_GOAL}x Qt", r <= RSS_GOAL)
        for index, label in ((5, "  then resident: files' pages, KiB"),
                             (6, "  then resident: its own memory, KiB"),
                             (7, "  then resident: drawing buffers, KiB")):
            row(label, med("floor", index), med("qt", index), med("tolmeran", index),
                ratio(med("tolmeran", index), med("qt", index)), "", None)
        for index, when in ((2, "after start-up"), (3, "after presses")):
            t = idle_med("tolmeran", index, 0)
            row(f"idle {IDLE_S:g} s {when}: CPU ticks", idle_med("floor", index, 0),
                idle_med("qt", index, 0), t, "", "0 ticks", t == 0)
            row(f"idle {IDLE_S:g} s {when}: context switches", idle_med("floor", index, 1),
                idle_med("qt", index, 1), idle_med("tolmeran", index, 1), "", "", None)
        row("threads after presses", med("floor", 4), med("qt", 4), med("tolmeran", 4),
            "", "", None)
    latency_goal = f"< {LATENCY_GOAL_MS:g} ms"
    if lat:
        add("")
        add(f"| {'press latency (median)':<44} | {'shell':>9} | {'Qt click':>9} | {'tolmeran':>9} | "
            f"{'goal':<10} | met |")
        add(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 11}|{'-' * 12}|-----|")
        for label, index in (("click on Stop to command start, ms", 0),
                             ("command end to output drawn, ms", 1)):
            add(f"| {label:<44} | {shell[index]:>9.2f} | {qt_lat[index]:>9.2f} | "
                f"{lat[index]:>9.2f} | {latency_goal:<10} | "
                f"{'yes' if lat[index] < LATENCY_GOAL_MS else 'NO':<3} |")
        # Where the time goes: the command's own start, as the process
        # facility gives it with nothing else running, and the GUI thread's
        # work for each Quit and Stop.
        add(f"| {'  proc::run to command start, no window, ms':<44} | {'':>9} | {'':>9} | "
            f"{shell[2]:>9.2f} | {'':<10} | {'':<3} |")
        add(f"| {'  GUI thread on a CPU per Stop (+ Quit), ms':<44} | {'':>9} | {qt_lat[3]:>9.2f} | "
            f"{lat[3]:>9.2f} | {'':<10} | {'':<3} |")
    if reader_start:
        add("")
        add(f"| {'with a screen reader listening (median)':<44} | {'Qt 1-btn':>9} | "
            f"{'tolmeran':>9} | {'ratio':>7} | {'goal':<10} | met |")
        add(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 9}|{'-' * 12}|-----|")
        for index, label in ((0, "start-up: spawn to window mapped, ms"),
                             (1, "start-up: spawn to first drawn, ms")):
            q, t = reader_start["qt"][index], reader_start["tolmeran"][index]
            add(f"| {label:<44} | {q:>9.2f} | {t:>9.2f} | {ratio(t, q):>6.2f}x | "
                f"{f'<={START_GOAL}x Qt':<10} | "
                f"{'yes' if ratio(t, q) <= START_GOAL else 'NO':<3} |")
        for index, label in ((2, "  by then, the GUI thread on a CPU, ms"),
                             (3, "  by then, all threads on a CPU, ms"),
                             (5, "  from mapped to first drawn, ms")):
            q, t = reader_start["qt"][index], reader_start["tolmeran"][index]
            add(f"| {label:<44} | {q:>9.2f} | {t:>9.2f} | {ratio(t, q):>6.2f}x | {'':<10} | "
                f"{'':<3} |")
        # The Qt click's figures stand in the Qt column: the same bridge's
        # cost for a text field of the toolkit's own.
        for label, index in (("click to command start, against Qt click, ms", 0),
                             ("command end to drawn, against Qt click, ms", 1)):
            q, t = reader_qt_lat[index], reader_lat[index]
            add(f"| {label:<44} | {q:>9.2f} | {t:>9.2f} | {ratio(t, q):>6.2f}x | "
                f"{latency_goal:<10} | {'yes' if t < LATENCY_GOAL_MS else 'NO':<3} |")
        if lat:
            # What the bus adds to the drawing: the same figure less the one
            # without a bus, from the latency rows above.
            q, t = reader_qt_lat[1] - qt_lat[1], reader_lat[1] - lat[1]
            add(f"| {'  of it the bus: less the same without, ms':<44} | {q:>9.2f} | {t:>9.2f} | "
                f"{'':>7} | {'':<10} | {'':<3} |")
        # Where the time goes with the reader: the GUI thread's work for
        # each press, the bridge's included (the Qt click's for one Stop).
        # No ratio: tolmeran's figure holds a Quit as well.
        add(f"| {'  GUI thread on a CPU per Stop (+ Quit), ms':<44} | {reader_qt_lat[3]:>9.2f} | "
            f"{reader_lat[3]:>9.2f} | {'':>7} | {'':<10} | {'':<3} |")
        if reader_lat[2]:
            add(f"note: with the reader, {reader_lat[2]} presses showed no drawing after the "
                "command")
    if drain:
        add("")
        r = drain["ratio"]  # the median of each drain's against its own loop
        add(f"| {'queue drain':<44} | {'C loop':>9} | {'tolmeran':>9} | {'ratio':>7} | "
            f"{'goal':<10} | met |")
        add(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 9}|{'-' * 12}|-----|")
        met = r >= DRAIN_GOAL and drain["drained"] == DRAIN
        add(f"| {f'{DRAIN} held presses, actions/s':<44} | {drain['floor_rate']:>9.1f} | "
            f"{drain['rate']:>9.1f} | {r:>6.2f}x | {f'>= {DRAIN_GOAL}x':<10} | "
            f"{'yes' if met else 'NO':<3} |")
        add(f"| {'one command end to the next start, ms':<44} | {drain['floor_gap']:>9.2f} | "
            f"{drain['gap']:>9.2f} | {ratio(drain['gap'], drain['floor_gap']):>6.2f}x | "
            f"{'':<10} | {'':<3} |")
        for key, label in (("gui", "  a press: GUI thread on a CPU, ms"),
                           ("others", "  a press: other threads on a CPU, ms"),
                           ("waiting", "  a press: threads waiting for a CPU, ms")):
            add(f"| {label:<44} | {'':>9} | {drain['spent'][key]:>9.3f} | {'':>7} | "
                f"{'':<10} | {'':<3} |")
    add("")
    add(f"| {'long Reload output (5 bytes a line)':<44} | {'lines':>9} | {'tolmeran':>9} | "
        f"{'goal':<10} | met |")
    add(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 12}|-----|")
    for n, t in intakes.items():
        # The window's drawing buffer (4 bytes a pixel) stays with the
        # window, which never shrinks: it is not the text's memory.
        drawing = t["width"] * t["height"] * 4 // 1024
        grown = (t["after"] - t["before"] - drawing) / 1024
        for label, value, goal, met in (
                ("longest GUI stall while it comes in, ms", t["stall"], "<= 50 ms",
                 t["stall"] <= 50),
                ("the same growth, an empty Qt window, ms",
                 growth_floor[(t["width"], t["height"])], "", None),
                ("longest GUI stall as a short text replaces it", t["replace"], "<= 50 ms",
                 t["replace"] <= 50),
                ("RSS after, drawing buffer aside, +MiB", grown, "<= +50 MiB", grown <= 50),
                ("memory given back after, s", t["retire"], "", None),
                ("select all + copy as it comes in, ms", t["select_copy"], "<= 1.3x Qt",
                 t["whole"]
                 and ratio(t["select_copy"], select_floor[(t["width"], t["height"])]) <= 1.3),
                ("the same copy, a Qt text field that size, ms",
                 select_floor[(t["width"], t["height"])], "", None),
                ("  from it to the end of intake: longest stall", t["rest"], "<= 50 ms",
                 t["rest"] <= 50)):
            add(f"| {label:<44} | {n:>9} | {value:>9.1f} | {goal:<10} | "
                f"{('yes' if met else 'NO') if met is not None else '':<3} |")
    add("")
    add(f"| {'output larger than the screen (median)':<44} | {'Qt field':>9} | {'tolmeran':>9} | "
        f"{'goal':<10} | met |")
    add(f"|{'-' * 46}|{'-' * 11}|{'-' * 11}|{'-' * 12}|-----|")
    for (count, line_bytes), (runs, floors) in shapes.items():
        text_mib = count * line_bytes / 1024 / 1024
        screen = max(r["width"] for r in runs) * max(r["height"] for r in runs) * 4 / 1024 / 1024
        stall = median([r["stall"] for r in runs])
        copy = median([r["copy"] for r in runs])
        replace = median([r["replace"] for r in runs])
        grown = median([r["grown"] for r in runs]) / 1024
        qt_grown = median([f["grown"] for f in floors]) / 1024
        # What Qt's own field needs for the same text, or four times the
        # text and one screen's drawing buffer, whichever is more.
        bound = max(RSS_SHAPE_GOAL * qt_grown, 4 * text_mib + screen)
        # A line past 64 KiB may cost one layout of it, which Qt's own field
        # pays too.
        long_line = line_bytes > 64 * 1024
        goal = "<= Qt" if long_line else "<= 50 ms"
        met = stall <= median([f["stall"] for f in floors]) if long_line else stall <= 50
        for label, floor, value, g, ok in (
                (f"{count} x {line_bytes} B: longest GUI stall, ms",
                 median([f["stall"] for f in floors]), stall, goal, met),
                ("  select all + copy, ms", "", copy, "<= 50 ms", copy <= 50),
                ("  a short text replaces it, ms", "", replace, "<= 50 ms", replace <= 50),
                ("  peak RSS growth, MiB", qt_grown, grown, f"<={bound:.1f}MiB",
                 grown <= bound)):
            fl = f"{floor:>9.1f}" if isinstance(floor, float) else f"{floor:>9}"
            add(f"| {label:<44} | {fl} | {value:>9.1f} | {g:<10} | {'yes' if ok else 'NO':<3} |")
        r = runs[0]
        add(f"| {'  window, scroll bars, copy':<44} | {'':>9} | "
            f"{str(r['width']) + 'x' + str(r['height']):>9} | "
            f"{'bars ' + ('both' if r['bars'] == 3 else 'across' if r['bars'] == 1 else 'down'):<10} | "
            f"{'yes' if all(x['whole'] and x['gone'] for x in runs) else 'NO':<3} |")
    add("")
    if "lines" in PARTS:
        print(f"bench: long lines, {LONG_LINES} characters ...", file=sys.stderr)
        for text in long_line_rows():
            add(text)
    notes = []
    for n, t in intakes.items():
        if not t["whole"]:
            notes.append(f"the copy of {n} lines taken as they came in was not the whole text")
    if drain and drain["drained"] != DRAIN:
        notes.append(f"{drain['drained']} of {DRAIN} held presses ran their command")
    if drain and not drain["held_in_time"]:
        notes.append("the clicks were not all sent while the first Stop was held")
    if lat and lat[2]:
        notes.append(f"{lat[2]} presses showed no drawing after the command")
    if qt_lat and qt_lat[2]:
        notes.append(f"Qt click: {qt_lat[2]} presses showed no drawing after the command")
    for name in ("qt", "tolmeran") if mem else ():
        busy = {}
        for rowv in mem[name]:
            for part in (2, 3):
                for k, v in rowv[part][2].items():
                    busy[k.split("/")[0]] = busy.get(k.split("/")[0], 0) + v
        if busy:
            notes.append(f"{name} idle wake-ups by thread (all idle spans): "
                         + ", ".join(f"{k} {v}" for k, v in sorted(busy.items())))
        draws = sum(rowv[p][3] for rowv in mem[name] for p in (2, 3))
        if draws:
            notes.append(f"{name} drew {draws} times while idle")
    for n in notes:
        add(f"note: {n}")
    print("\n".join(table))


if __name__ == "__main__":
    main()
