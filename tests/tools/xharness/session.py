"""Session: a private X session for driving the real binary.

Xvfb on a display it picks itself, and (unless accessibility=False) a
session bus with the AT-SPI bus, all in a runtime folder of its own that is
XDG_RUNTIME_DIR and goes with the session. `env` is the environment for
programs that should appear on this display and answer over AT-SPI. With
`user` (a name), the whole session and every program it starts run as that
user: a session bus only lets its owner in. Without accessibility there is
only the X server: the suites that measure the program see it without the
accessibility bridge's threads and traffic.

Everything started here is ended by close(), whatever the way out: each
process leads a session of its own, this process is a child subreaper so
that what they leave behind is reparented to it and swept up, a signal that
ends the run goes through close() first, and a processes.Watcher ends them
all and removes the runtime folder should this process be killed outright.

The methods on windows, input, AT-SPI, the clipboard holder, the button
probe and launch() hand over to the module of that job.
"""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from xharness import atspi, clipboard, launcher, probe, processes, windows, xinput
from xharness.target import SANITIZER_OPTIONS
from xharness.timing import HANG, wait_for


class Session:
    def __init__(self, screen="1280x1024x24", user=None, accessibility=True):
        self.accessibility = accessibility
        self._procs = []
        self._programs = []
        self._buttons = None
        self._xconn = None
        self._holder = None
        self.as_user = {}
        if user is not None:
            import pwd
            entry = pwd.getpwnam(user)
            self.as_user = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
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
        processes.become_subreaper()
        # A termination of the test run still goes through close().
        for sig in processes.CAUGHT:
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)

        self.runtime = tempfile.mkdtemp(prefix="xharness-")
        os.chmod(self.runtime, 0o700)
        if self.as_user:
            os.chown(self.runtime, self.as_user["user"], self.as_user["group"])
        self._watcher = processes.Watcher(self.runtime)
        # The helpers' chatter, kept out of the test output.
        self._log = open(os.path.join(self.runtime, "helpers.log"), "wb")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBUS_", "AT_SPI", "QT_", "WAYLAND", "XDG_"))}
        home = self.runtime if self.as_user else os.environ.get("HOME", self.runtime)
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
        self.start_session_bus()

        # Started by us rather than activated by the bus, so it dies with the
        # session; it starts the accessibility bus and publishes it.
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"],
                   stdout=self._log, stderr=self._log)
        wait_for(self._a11y_bus_ready, "the AT-SPI bus")

    def start_session_bus(self):
        """A session bus of the session's own, in its runtime folder, named
        to the programs it launches from now on."""
        rfd, wfd = os.pipe()
        bus = os.path.join(self.runtime, "bus")
        self.start(["dbus-daemon", "--session", "--nofork", "--nosyslog",
                    f"--address=unix:path={bus}", f"--print-address={wfd}"], pass_fds=(wfd,),
                   stderr=self._log)
        os.close(wfd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(rfd, "the session bus")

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
            **self.as_user)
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
                                preexec_fn=processes.default_signals(die_with_us),
                                **self.as_user, **kw)
        self._procs.append(proc)
        self._watcher.track(proc.pid)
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
        """Starts the binary as a launcher.Program, its streams in files.
        `env` adds to program_env(path_dirs); `envp` is a list of raw
        "NAME=value" entries passed exactly, repeats and all (through the
        launcher); `conditions` are the launcher's options that set up how
        it is launched (closed descriptors, signals ignored or blocked);
        `wrapper` is a command line put in front of the binary (valgrind,
        setpriv)."""
        return launcher.launch(self, path_dirs, env, envp, conditions, wrapper, name)

    def watch(self, program):
        """From now on wait_for() fails at once when `program` ends."""
        self._programs.append(program)

    def unwatch(self, program):
        if program in self._programs:
            self._programs.remove(program)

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
            self._buttons = probe.button_rects(self)
        return self._buttons

    def clipboard_holder(self):
        """An unmapped window of xconn that can own a selection."""
        if self._holder is None:
            self._holder = clipboard.holder(self)
        return self._holder

    @property
    def xconn(self):
        """A python-xlib connection kept for the session: input sent through
        it reaches the server in the order it was sent."""
        if self._xconn is None:
            self._xconn = self.x()
        return self._xconn

    def x(self):
        """A fresh python-xlib connection to this display."""
        from Xlib import display as xdisplay
        return xdisplay.Display(self.display)

    def find_window(self, pid, timeout=HANG):
        return windows.find_window(self, pid, timeout)

    def window_facts(self, wid):
        return windows.window_facts(self, wid)

    def close_window(self, wid):
        windows.close_window(self, wid)

    def xdotool(self, *args):
        xinput.xdotool(self, *args)

    def click(self, widget):
        """A real left click (XTEST) in the middle of `widget`, an entry of
        accessible_tree()."""
        self.move_to(widget)
        self.xdotool("click", "1")

    def move_to(self, widget):
        """Moves the pointer to the middle of `widget` and waits until the
        server has it there."""
        xinput.move_to(self, *xinput.middle(widget))

    def pointer(self):
        return xinput.pointer(self)

    def accessible_tree(self, pid):
        return atspi.accessible_tree(self, pid)

    def find(self, pid, role, name=None, timeout=HANG):
        return atspi.find(self, pid, role, name, timeout)

    def panel_texts(self, pid):
        return atspi.panel_texts(self, pid)

    def close(self):
        self._programs = []
        if self._xconn is not None:
            self._xconn.close()
            self._xconn = None
            self._holder = None
        for proc in reversed(self._procs):
            processes.end_group(proc)
        self._procs = []
        if self._watcher:
            self._watcher.done()
            self._watcher = None
        processes.sweep()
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
