"""A private X session for driving the real binary: Xvfb on a free display,
a session bus with the AT-SPI bus, the program started with default signal
dispositions, its window found and closed like a window manager would, and
what it shows read back through the accessibility API.

Everything started here is ended when the Session is closed, whatever the
way out: each process runs in a session of its own, this process is made a
child subreaper so that anything they leave behind is reparented to us and
swept up at the end, and a forked watcher ends them all and removes the
runtime folder should this process be killed outright.

Run by /usr/bin/python3: Debian's pyatspi and python-xlib live there.

As a program, `xsession.py tree PID` prints the accessible tree of the
application with that PID as JSON (see accessible_tree()).
"""
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.abspath(__file__)

# Generous: only hangs should ever hit these.
HANG = float(os.environ.get("XSESSION_HANG_SECONDS", "60"))

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)

_CAUGHT = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)

# The exit status that CTest reads as "skipped" (SKIP_RETURN_CODE).
SKIP = 77

TOOLS = ("Xvfb", "dbus-daemon", "dbus-send", "xdotool", "/usr/libexec/at-spi-bus-launcher")


def missing_tools():
    """What a session needs and this machine lacks, as readable names."""
    missing = [t for t in TOOLS if not shutil.which(t)]
    for module in ("pyatspi", "Xlib"):
        done = subprocess.run([PYTHON, "-c", f"import {module}"], capture_output=True)
        if done.returncode != 0:
            missing.append(f"{PYTHON} module {module}")
    return missing


def wait_for(predicate, what, timeout=HANG, interval=0.05):
    """Polls until predicate() is truthy and returns its value; raises
    AssertionError naming `what` when it never is."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def _default_signals(die_with_parent):
    """preexec_fn: what a plain exec from a fresh login would give. Python
    and a shell's `&` leave dispositions and masks that survive exec."""
    def reset():
        for sig in range(1, signal.NSIG):
            if sig in (signal.SIGKILL, signal.SIGSTOP) or 32 <= sig <= 33:
                continue
            try:
                signal.signal(sig, signal.SIG_DFL)
            except (OSError, ValueError):
                pass
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if die_with_parent:
            # SIGTERM, not SIGKILL: the AT-SPI launcher then ends its own bus.
            _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    return reset


def _descendants(root):
    """PIDs below `root`, children before their parents' siblings' children."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def _end(proc, grace=3.0):
    """Ends `proc` and everything in its session (it leads one)."""
    if proc.poll() is None:
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, HANG)):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
    else:
        # The leader is gone; what it started may not be.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            stream.close()


def _start_watcher(runtime):
    """Forks the watcher; returns (its pid, the pipe to it). Each process
    group written to the pipe is killed and `runtime` removed when the pipe
    closes without a "done" line first."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid != 0:
        os.close(rfd)
        return pid, wfd
    try:
        os.close(wfd)
        # Out of the runner's process group, which `timeout` and shells kill.
        os.setsid()
        for sig in _CAUGHT:
            signal.signal(sig, signal.SIG_IGN)
        data = b""
        while True:
            chunk = os.read(rfd, 4096)
            if not chunk:
                break
            data += chunk
        told = data.split()
        if b"done" not in told:
            for group in told:
                try:
                    os.killpg(int(group), signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            shutil.rmtree(runtime, ignore_errors=True)
    finally:
        os._exit(0)


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Session:
    """Xvfb, a session bus and the AT-SPI bus, in a private runtime folder.

    Use as a context manager. `env` is the environment for programs that
    should appear on this display and answer over AT-SPI. With `user` (a
    name), the whole session and every program it starts run as that user:
    a session bus only lets its owner in.
    """

    def __init__(self, screen="1280x1024x24", user=None):
        self._procs = []
        self._as = {}
        if user is not None:
            import pwd
            entry = pwd.getpwnam(user)
            self._as = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        self._old_handlers = {}
        self._log = None
        self._watcher = None
        self.runtime = None
        try:
            self._open(screen)
        except BaseException:
            self.close()
            raise

    def _open(self, screen):
        _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        # A termination of the test run still goes through close().
        for sig in _CAUGHT:
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)

        self.runtime = tempfile.mkdtemp(prefix="xsession-")
        os.chmod(self.runtime, 0o700)
        if self._as:
            os.chown(self.runtime, self._as["user"], self._as["group"])
        self._watcher = _start_watcher(self.runtime)
        # The helpers' chatter, kept out of the test output.
        self._log = open(os.path.join(self.runtime, "helpers.log"), "wb")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBUS_", "AT_SPI", "QT_", "WAYLAND", "XDG_"))}
        home = self.runtime if self._as else os.environ.get("HOME", self.runtime)
        self.env.update(XDG_RUNTIME_DIR=self.runtime, LANG="C.UTF-8", LC_ALL="C.UTF-8",
                        QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", HOME=home)
        self.env.pop("DISPLAY", None)

        # Xvfb picks a free display itself and tells us which.
        rfd, wfd = os.pipe()
        self.start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", screen,
                    "-nolisten", "tcp", "-noreset"], pass_fds=(wfd,), stderr=self._log)
        os.close(wfd)
        number = self._read_line(rfd, "Xvfb to announce its display")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

        rfd, wfd = os.pipe()
        bus = os.path.join(self.runtime, "bus")
        self.start(["dbus-daemon", "--session", "--nofork", "--nosyslog",
                    f"--address=unix:path={bus}", f"--print-address={wfd}"], pass_fds=(wfd,),
                   stderr=self._log)
        os.close(wfd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(rfd, "the session bus")

        # Started by us rather than activated by the bus, so it dies with the
        # session; it starts the accessibility bus and publishes it.
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"],
                   stdout=self._log, stderr=self._log)
        wait_for(self._a11y_bus_ready, "the AT-SPI bus")

    def _read_line(self, fd, what):
        data = b""
        deadline = time.monotonic() + HANG
        try:
            while not data.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise AssertionError(f"timed out waiting for {what}")
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise AssertionError(f"{what} ended before it was ready")
                data += chunk
        finally:
            os.close(fd)
        return data.decode().strip()

    def _a11y_bus_ready(self):
        # Asking the name itself would have the bus activate a second one.
        done = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.a11y.Bus"], env=self.env, capture_output=True, timeout=HANG,
            **self._as)
        return done.returncode == 0 and b"boolean true" in done.stdout

    def _on_signal(self, signum, frame):
        # unittest would take an exception for one failed test and go on:
        # end the session here, then die of the signal as asked.
        self.close()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    def start(self, argv, env=None, die_with_us=True, **kw):
        """Starts `argv` in a session of its own with default signal
        dispositions; it is ended by close()."""
        proc = subprocess.Popen(argv, env=self.env if env is None else env,
                                start_new_session=True,
                                preexec_fn=_default_signals(die_with_us), **self._as, **kw)
        self._procs.append(proc)
        os.write(self._watcher[1], f"{proc.pid}\n".encode())
        return proc

    def run_program(self, binary, path_dirs=(), extra_env=None, **kw):
        """Starts the program under test on this display, with `path_dirs`
        placed first on PATH. Its standard output is a pipe unless given."""
        env = dict(self.env)
        env["PATH"] = os.pathsep.join(list(path_dirs) + [os.environ.get("PATH", "/usr/bin:/bin")])
        env.update(extra_env or {})
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stdin", subprocess.DEVNULL)
        return self.start([binary], env=env, die_with_us=False, **kw)

    def close(self):
        for proc in reversed(self._procs):
            _end(proc)
        self._procs = []
        if self._watcher:
            os.write(self._watcher[1], b"done\n")
            os.close(self._watcher[1])
            os.waitpid(self._watcher[0], 0)
            self._watcher = None
        # Whatever was left behind was reparented to us.
        for pid in _descendants(os.getpid()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _reap()
        if self._log:
            self._log.close()
            self._log = None
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)
            self.runtime = None
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)
        self._old_handlers = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- X11 ------------------------------------------------------------

    def x(self):
        """A fresh python-xlib connection to this display."""
        from Xlib import display as xdisplay
        return xdisplay.Display(self.display)

    def find_window(self, pid, timeout=HANG):
        """The mapped top-level window of process `pid` (its X id)."""
        def look():
            from Xlib import X
            if not alive(pid):
                raise AssertionError(f"process {pid} ended before it showed a window")
            d = self.x()
            try:
                pid_atom = d.intern_atom("_NET_WM_PID")
                for win in d.screen().root.query_tree().children:
                    prop = win.get_full_property(pid_atom, X.AnyPropertyType)
                    if prop and pid in prop.value and \
                            win.get_attributes().map_state == X.IsViewable:
                        return win.id
            finally:
                d.close()
            return None
        return wait_for(look, f"the window of process {pid}", timeout)

    def window_facts(self, wid):
        """Title, geometry and WM_NORMAL_HINTS of window `wid`."""
        from Xlib import Xatom
        d = self.x()
        try:
            win = d.create_resource_object("window", wid)
            geo = win.get_geometry()
            hints = win.get_wm_normal_hints()
            utf8 = d.intern_atom("UTF8_STRING")
            net_name = win.get_full_property(d.intern_atom("_NET_WM_NAME"), utf8)
            wm_name = win.get_full_property(Xatom.WM_NAME, 0)
            def text(prop):
                if not prop:
                    return None
                value = prop.value
                return value.decode() if isinstance(value, bytes) else value
            return {
                "net_wm_name": text(net_name), "wm_name": text(wm_name),
                "width": geo.width, "height": geo.height,
                "min": (hints.min_width, hints.min_height) if hints else None,
                "max": (hints.max_width, hints.max_height) if hints else None,
                "hint_flags": hints.flags if hints else 0,
                "protocols": [d.get_atom_name(a) for a in (win.get_wm_protocols() or [])],
            }
        finally:
            d.close()

    def close_window(self, wid):
        """What a window manager does when the user closes the window:
        a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW."""
        from Xlib import X, protocol
        d = self.x()
        try:
            win = d.create_resource_object("window", wid)
            protocols = d.intern_atom("WM_PROTOCOLS")
            event = protocol.event.ClientMessage(
                window=win, client_type=protocols,
                data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
            win.send_event(event, event_mask=X.NoEventMask)
            d.flush()
            d.sync()
        finally:
            d.close()

    def xdotool(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], env=self.env, check=True, **self._as,
                       timeout=HANG, capture_output=True)

    def click(self, widget):
        """A real left click (XTEST) in the middle of `widget`, an entry of
        accessible_tree()."""
        self.move_to(widget)
        self.xdotool("click", "1")

    def move_to(self, widget):
        """Moves the pointer to the middle of `widget` and waits until the
        server has it there."""
        x, y, w, h = widget["extents"]
        x, y = x + w // 2, y + h // 2
        # `mousemove --sync` waits for a motion that never comes when the
        # pointer is already there.
        if self.pointer() != (x, y):
            self.xdotool("mousemove", "--sync", x, y)

    def pointer(self):
        """Where the pointer is, in root coordinates."""
        d = self.x()
        try:
            reply = d.screen().root.query_pointer()
            return reply.root_x, reply.root_y
        finally:
            d.close()

    # --- AT-SPI ---------------------------------------------------------

    def accessible_tree(self, pid):
        """The accessible objects of the application with process `pid`:
        a list of {"role", "name", "text", "extents", "states"}, in tree
        order, or [] while it is not on the AT-SPI bus yet. Each call is a
        fresh client, so no cached name can be stale."""
        done = subprocess.run([PYTHON, HERE, "tree", str(pid)], env=self.env, **self._as,
                              capture_output=True, timeout=HANG)
        if done.returncode != 0:
            raise AssertionError("reading the accessible tree failed:\n"
                                 + done.stderr.decode(errors="replace"))
        return json.loads(done.stdout)

    def find(self, pid, role, name=None, timeout=HANG):
        """Waits for the first accessible object of `role` (and `name`)."""
        def look():
            for node in self.accessible_tree(pid):
                if node["role"] == role and (name is None or node["name"] == name):
                    return node
            return None
        return wait_for(look, f"a {role!r} named {name!r} over AT-SPI", timeout)

    def panel_texts(self, pid):
        """(last-action label, output area) of the panel, as a screen reader
        reads them."""
        tree = self.accessible_tree(pid)
        labels = [n["name"] for n in tree if n["role"] == "label"]
        areas = [n["text"] for n in tree if n["role"] == "text"]
        if len(labels) != 2 or len(areas) != 1:
            raise AssertionError(f"not the panel's two labels and one text area: {tree}")
        return labels[0], areas[0]


def end_program(proc):
    """Kills `proc` if it still runs, and closes its standard output pipe."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(HANG)
    if proc.stdout:
        proc.stdout.close()


def _dump_tree(pid):
    import pyatspi
    nodes = []

    def walk(acc, depth):
        if depth > 32:
            return
        node = {"role": acc.getRoleName(), "name": acc.name, "text": None,
                "extents": None, "states": []}
        try:
            text = acc.queryText()
            node["text"] = text.getText(0, -1)
        except NotImplementedError:
            pass
        try:
            ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            node["extents"] = [ext.x, ext.y, ext.width, ext.height]
        except NotImplementedError:
            pass
        node["states"] = sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())
        nodes.append(node)
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1)

    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
    json.dump(nodes, sys.stdout)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "tree":
        _dump_tree(int(sys.argv[2]))
    else:
        sys.exit("usage: xsession.py tree PID")
