"""A private X session for driving the real binary: Xvfb on a free display,
a session bus with the AT-SPI bus (unless accessibility=False), the program
started with default signal dispositions, its window found and closed like a
window manager would, and what it shows read back through the accessibility
API or copied out through the clipboard.

For the suites that measure the running program there are stub commands
(Stubs), a Program started with its streams in files, optionally through the
launcher that sets up odd launch conditions, real XTEST clicks on the buttons
where the button probe places them, and readings of its descriptors, memory,
threads and children from /proc.

Everything started here is ended when the Session is closed, whatever the
way out: each process runs in a session of its own, this process is made a
child subreaper so that anything they leave behind is reparented to us and
swept up at the end, and a forked watcher ends them all and removes the
runtime folder should this process be killed outright.

Run by /usr/bin/python3: Debian's pyatspi and python-xlib live there. The
suites that start programs through Session.launch() get the helpers' paths
from the environment: TOLMERAN (the binary), BUTTON_PROBE, ENV_LAUNCHER.

As a program, `xsession.py tree PID` prints the accessible tree of the
application with that PID as JSON (see accessible_tree()).
"""
import collections
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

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

X_TOOLS = ("Xvfb", "xclip")
A11Y_TOOLS = ("dbus-daemon", "dbus-send", "xdotool", "/usr/libexec/at-spi-bus-launcher")

BINARY = os.environ.get("TOLMERAN", "")
BUTTON_PROBE = os.environ.get("BUTTON_PROBE", "")
ENV_LAUNCHER = os.environ.get("ENV_LAUNCHER", "")

# The sanitizers the binary is built with ("address,undefined"), or "".
# Their allocators keep freed memory (quarantine, shadow): resident memory
# can only be compared in plain builds.
SANITIZED = os.environ.get("TOLMERAN_SANITIZED", "")
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_REPORT = re.compile(
    rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|"
    rb"ThreadSanitizer: |runtime error: |UndefinedBehaviorSanitizer|"
    rb"ERROR: MemorySanitizer")


def missing_tools(accessibility=True):
    """What a session needs and this machine lacks, as readable names."""
    tools = X_TOOLS + (A11Y_TOOLS if accessibility else ())
    missing = [t for t in tools if not shutil.which(t)]
    for module in ("pyatspi", "Xlib") if accessibility else ("Xlib",):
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


# --- /proc ---------------------------------------------------------------

def _processes():
    """(pid, parent pid, state letter, command name) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        found.append((int(entry), int(fields[1]), fields[0], comm))
    return found


def _descendants(root):
    """PIDs below `root`, children before their parents' siblings' children."""
    children_of = {}
    for pid, ppid, _, _ in _processes():
        children_of.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children_of.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def children(pid):
    """(pid, state letter, command name) of every child of `pid`."""
    return [(child, state, comm) for child, ppid, state, comm in _processes() if ppid == pid]


def zombies(pid):
    return [c for c in children(pid) if c[1] == "Z"]


def state(pid):
    """The state letter of `pid` (R, S, T, Z, ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0]
    except OSError:
        return None


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    return state(pid) not in (None, "Z")


def rss_kib(pid):
    return int(status_fields(pid)["VmRSS"].split()[0])


def status_fields(pid):
    """/proc/PID/status as a mapping of field name to text."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def open_fds(pid):
    """Descriptor number -> what it points at."""
    out = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            out[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass
    return out


def fd_kinds(fds):
    """What the descriptors point at, without the inode numbers of pipes and
    sockets, so two moments can be compared. Shared-library files are left
    out: the program opens none, but a sanitizer's symbolizer does, now and
    then, for itself."""
    return sorted(re.sub(r":\[\d+\]$", "", target) for target in fds.values()
                  if not re.search(r"\.so(\.\d+)*$", target))


def new_fds(before, after):
    """Descriptors open after that were not open before: what a leak leaves.
    (One that closed meanwhile, a runtime's own, is no leak.)"""
    return sorted((collections.Counter(after) - collections.Counter(before)).elements())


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


class Stubs:
    """A folder of stub commands for PATH. Each stub logs its pid, name and
    arguments, one line per run, then does what its body says. A stub that
    must hold still waits for a release file, so no case depends on timing."""

    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(prefix="stubs-", dir=parent)
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "calls.log")
        self.release = os.path.join(self.dir, "release")

    def add(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"echo \"$$ {name} $*\" >> '{self.log}'\n"
                    + textwrap.dedent(body))
        os.chmod(path, 0o755)

    def hold(self):
        """Shell lines that wait for do_release() (at most two minutes)."""
        return (f"i=0; while [ ! -e '{self.release}' ] && [ $i -lt 1200 ]; do\n"
                "  sleep 0.1; i=$((i+1)); done\n")

    def do_release(self):
        open(self.release, "w").close()

    def calls(self):
        """[pid, "name args"] of each line in the log."""
        return [line.split(" ", 1) for line in self.lines(with_pids=True)]

    def lines(self, with_pids=False):
        """The log's lines; a stub's own have their pid taken off unless
        asked for. Lines a body adds itself are as it wrote them."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return lines if with_pids else [re.sub(r"^\d+ ", "", line) for line in lines]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """Xvfb, a session bus and the AT-SPI bus, in a private runtime folder.

    Use as a context manager. `env` is the environment for programs that
    should appear on this display and answer over AT-SPI. With `user` (a
    name), the whole session and every program it starts run as that user:
    a session bus only lets its owner in. With accessibility=False there is
    no bus at all, only the X server: the suites that measure the program
    see it without the accessibility bridge's threads and traffic.
    """

    def __init__(self, screen="1280x1024x24", user=None, accessibility=True):
        self.accessibility = accessibility
        self._procs = []
        self._programs = []
        self._buttons = None
        self._xconn = None
        self._holder = None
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
                        QT_QPA_PLATFORM="xcb", HOME=home)
        self.env.pop("DISPLAY", None)

        # Xvfb picks a free display itself and tells us which.
        rfd, wfd = os.pipe()
        self.start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", screen,
                    "-nolisten", "tcp", "-noreset"], pass_fds=(wfd,), stderr=self._log)
        os.close(wfd)
        number = self._read_line(rfd, "Xvfb to announce its display")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display
        if not self.accessibility:
            return

        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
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

    def path(self, *parts):
        """A path in the runtime folder, which goes with the session."""
        return os.path.join(self.runtime, *parts)

    def program_env(self, path_dirs=("/usr/bin", "/bin")):
        """The least a program needs on this display, and nothing of the
        runner's own environment but the sanitizers' options. With
        path_dirs=None there is no PATH at all."""
        env = {k: self.env[k] for k in ("DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM",
                                        "DBUS_SESSION_BUS_ADDRESS",
                                        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON") if k in self.env}
        env.update(HOME=self.runtime, LANG="C.UTF-8")
        if path_dirs is not None:
            env["PATH"] = os.pathsep.join(path_dirs)
        env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
        return env

    def launch(self, path_dirs=("/usr/bin", "/bin"), env=None, envp=None, conditions=(),
               wrapper=(), name="program"):
        """Starts the binary as a Program, its streams in files. `env` adds
        to program_env(path_dirs); `envp` is a list of raw "NAME=value"
        entries passed exactly, repeats and all (through the launcher);
        `conditions` are the launcher's options that set up how it is
        launched (closed descriptors, signals ignored or blocked); `wrapper`
        is a command line put in front of the binary (valgrind, setpriv)."""
        program = Program(self, name)
        argv = [*wrapper, BINARY]
        process_env = self.program_env(path_dirs)
        process_env.update(env or {})
        if envp is not None:
            envfile = self.path(name + ".env")
            with open(envfile, "wb") as f:
                f.write(b"".join(entry.encode() + b"\0" for entry in envp))
            conditions = ["-e", envfile, *conditions]
            process_env = {}
        if conditions:
            argv = [ENV_LAUNCHER, *conditions, "--", *argv]
        with open(program.stdout_path, "wb") as out, open(program.stderr_path, "wb") as err:
            program.process = self.start(argv, env=process_env, die_with_us=False,
                                         cwd=self.runtime, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        self._programs.append(program)
        return program

    def wait_for(self, predicate, what, timeout=HANG, interval=0.02):
        """wait_for() that fails at once, with its standard error, when a
        program launched here ends without being asked to."""
        def checked():
            for program in self._programs:
                program.check_alive()
            return predicate()
        return wait_for(checked, what, timeout, interval)

    def buttons(self):
        """Button rectangles in window coordinates, from the probe."""
        if self._buttons is None:
            out = subprocess.run([BUTTON_PROBE], env=self.program_env(), capture_output=True,
                                 timeout=HANG, check=True, **self._as)
            self._buttons = json.loads(out.stdout)
        return self._buttons

    def clipboard_holder(self):
        """An unmapped window of xconn that can own a selection."""
        if self._holder is None:
            from Xlib import X
            self._holder = self.xconn.screen().root.create_window(
                0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
        return self._holder

    @property
    def xconn(self):
        """A python-xlib connection kept for the session: input sent through
        it reaches the server in the order it was sent."""
        if self._xconn is None:
            self._xconn = self.x()
        return self._xconn

    def close(self):
        self._programs = []
        if self._xconn is not None:
            self._xconn.close()
            self._xconn = None
            self._holder = None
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


class Program:
    """The binary started by Session.launch(): its window, real XTEST input
    at the button probe's places, its streams as files."""

    def __init__(self, session, name):
        self.session = session
        self.name = name
        self.stdout_path = session.path(name + ".stdout")
        self.stderr_path = session.path(name + ".stderr")
        self.process = None
        self.window = None

    @property
    def pid(self):
        # setpriv execs into the binary and valgrind runs it in place: the
        # pid is the program's either way.
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def check_alive(self):
        if not self.alive():
            self._unwatch()  # told once
            raise AssertionError(
                f"{self.name} ended with {self.process.returncode}; standard error ends:\n"
                + self.stderr().decode(errors="replace")[-4000:])

    def _unwatch(self):
        if self in self.session._programs:
            self.session._programs.remove(self)

    def wait_window(self, timeout=HANG):
        try:
            wid = self.session.find_window(self.pid, timeout)
        except AssertionError as failure:
            raise AssertionError(f"{failure}; standard error ends:\n"
                                 + self.stderr().decode(errors="replace")[-2000:])
        self.window = self.session.xconn.create_resource_object("window", wid)
        return self.window

    def geometry(self):
        """x, y, width, height of the window on the screen."""
        d = self.session.xconn
        g = self.window.get_geometry()
        origin = self.window.translate_coords(d.screen().root, 0, 0)
        return -origin.x, -origin.y, g.width, g.height

    def click(self, *buttons):
        """Queues a click on each named button in turn, through XTEST, as a
        mouse would: move there, press, release. Returns at once."""
        from Xlib import X
        from Xlib.ext import xtest
        self.check_alive()
        d = self.session.xconn
        rects = self.session.buttons()
        x0, y0, _, _ = self.geometry()
        for word in buttons:
            bx, by, _, bh = rects[word]
            # Near the left edge: it stays put while the window widens.
            x, y = x0 + bx + 8, y0 + by + bh // 2
            xtest.fake_input(d, X.MotionNotify, x=x, y=y)
            xtest.fake_input(d, X.ButtonPress, 1)
            xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()

    def keys(self, *names, ctrl=False):
        """Types keys (X keysym names) into the window, which gets the X
        input focus first: without a window manager nothing else gives it."""
        from Xlib import X, XK
        from Xlib.ext import xtest
        d = self.session.xconn
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        control = d.keysym_to_keycode(XK.string_to_keysym("Control_L"))
        for name in names:
            code = d.keysym_to_keycode(XK.string_to_keysym(name))
            if ctrl:
                xtest.fake_input(d, X.KeyPress, control)
            xtest.fake_input(d, X.KeyPress, code)
            xtest.fake_input(d, X.KeyRelease, code)
            if ctrl:
                xtest.fake_input(d, X.KeyRelease, control)
        d.sync()

    def copied_output(self, after_input=None):
        """The output area's text as the user copies it: click into it,
        Ctrl+A, Ctrl+C, and read the clipboard as UTF-8 bytes.
        `after_input` is called once the input is sent (to release an
        action it is held behind).

        A window of the harness takes the clipboard first, synchronously,
        so the copy is done once the program owns it again. (A marker put
        there by `xclip -i` raced the copy: its forked child may take the
        clipboard only after the program has.)"""
        from Xlib import X
        from Xlib.ext import xtest
        d = self.session.xconn
        clipboard = d.intern_atom("CLIPBOARD")
        holder = self.session.clipboard_holder()
        holder.set_selection_owner(clipboard, X.CurrentTime)
        d.sync()
        if d.get_selection_owner(clipboard) != holder:
            raise AssertionError("the harness could not take the clipboard")
        x0, y0, width, _ = self.geometry()
        xtest.fake_input(d, X.MotionNotify, x=x0 + width * 3 // 4, y=y0 + 30)
        xtest.fake_input(d, X.ButtonPress, 1)
        xtest.fake_input(d, X.ButtonRelease, 1)
        self.keys("a", "c", ctrl=True)
        if after_input:
            after_input()
        self.session.wait_for(lambda: d.get_selection_owner(clipboard) != holder,
                              "the program to own the clipboard", interval=0.05)
        done = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                              env=self.session.env, capture_output=True, timeout=HANG,
                              **self.session._as)
        if done.returncode != 0:
            raise AssertionError("reading the clipboard failed: "
                                 + done.stderr.decode(errors="replace"))
        return done.stdout

    def check_no_sanitizer_report(self):
        if SANITIZER_REPORT.search(self.stderr()):
            raise AssertionError("sanitizer report on standard error:\n"
                                 + self.stderr().decode(errors="replace")[-6000:])

    def end_by(self, sig=signal.SIGTERM, timeout=HANG):
        """Sends `sig` and returns the exit status (negative: the signal
        that ended it); fails if the program does not end."""
        self.check_alive()
        self._unwatch()
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"{self.name} did not end on {signal.Signals(sig).name}")

    def terminate(self):
        """Ends the program the ordinary way and checks how it went."""
        code = self.end_by(signal.SIGTERM)
        self.check_no_sanitizer_report()
        if code != 0:
            raise AssertionError(f"{self.name} ended with {code}: "
                                 + self.stderr().decode(errors="replace")[-3000:])

    def kill(self):
        self._unwatch()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class ProgramTest(unittest.TestCase):
    """A fresh session for each test, by default without accessibility."""
    accessibility = False

    def setUp(self):
        if not (BINARY and BUTTON_PROBE and ENV_LAUNCHER):
            self.fail("TOLMERAN, BUTTON_PROBE and ENV_LAUNCHER must be set")
        self.session = Session(accessibility=self.accessibility)
        self.addCleanup(lambda: self.session.close())

    def fresh_session(self):
        """Ends this test's session and opens another: a fresh X server."""
        self.session.close()
        self.session = Session(accessibility=self.accessibility)

    def log(self, text):
        # Measurements go to the CTest log (ctest -V / --output-on-failure).
        print(f"[{self.id().split('.')[-1]}] {text}", file=sys.stderr, flush=True)


def binary_argument():
    """A suite's first argument, the binary it drives, taken off the command
    line so that unittest does not read it."""
    if len(sys.argv) < 2:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} BINARY [unittest options]")
    return os.path.abspath(sys.argv.pop(1))


def main(accessibility=False, lacking=()):
    """unittest's main, or a skip (CTest's SKIP_RETURN_CODE) naming what
    this machine lacks: what a session needs, and `lacking`, what the suite
    found missing of its own needs."""
    missing = missing_tools(accessibility) + list(lacking)
    if missing:
        print("SKIPPED: this machine lacks " + ", ".join(missing))
        sys.exit(SKIP)
    unittest.main(verbosity=2)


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
