"""Shared fixture of the robustness suite: an Xvfb of its own, the real
binary started with stub commands on PATH, real X input through XTEST, and
measurements of the running process from /proc.

Everything made here (Xvfb, the program, temp folders) is ended or removed
when the `with` block is left, whatever the way out.

Paths come from the environment CTest sets: TOLMERAN (the binary),
BUTTON_PROBE, ENV_LAUNCHER.
"""
import collections
import contextlib
import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from Xlib import X, XK, display as xdisplay
from Xlib.ext import xtest

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


def _die_with_us():
    # preexec_fn: a helper dies with the test, even a killed one.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def become_subreaper():
    """Commands left running by the program (Start's, a grandchild holding a
    pipe) are reparented to us rather than to init, so reap_strays() can end
    them when the test is over."""
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_strays():
    me = os.getpid()
    for pid, _, _ in children(me):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass

BINARY = os.environ.get("TOLMERAN", "")
PROBE = os.environ.get("BUTTON_PROBE", "")
LAUNCHER = os.environ.get("ENV_LAUNCHER", "")
TITLE = "TOLMERAN - Quenlivo"

# Sanitizer allocators keep freed memory (quarantine, shadow): resident
# memory is only compared in plain builds.
SANITIZED = bool(os.environ.get("ROBUSTNESS_SANITIZED"))

# Generous: sanitizer builds on a 2-core CI are slow. Only hangs hit these.
HANG = float(os.environ.get("ROBUSTNESS_HANG_SECONDS", "120"))

SANITIZER_REPORT = re.compile(
    rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|"
    rb"ThreadSanitizer: |runtime error: |UndefinedBehaviorSanitizer|"
    rb"ERROR: MemorySanitizer")

# Verbs as the stub sees them, by button.
VERB = {"start": "start", "stop": "stop", "quit": "quit", "reopen": "restart",
        "reload": "reload", "kill": "killall"}


# Programs of the session now open: a wait fails at once, with the
# program's standard error, when one of them ends unasked.
_watched = []


def wait_for(predicate, what, timeout=HANG, interval=0.02):
    """Polls until predicate() is truthy and returns it; fails on a hang."""
    deadline = time.monotonic() + timeout
    while True:
        for program in list(_watched):
            program.check_alive()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def write_script(path, body, mode=0o755):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)
    return path


def stub_commands(directory, log, systemctl_body="", sudo_body=""):
    """Writes `systemctl` and `sudo` stubs into `directory`. Each appends its
    arguments to `log` on one line, then runs its body (default: exit 0)."""
    os.makedirs(directory, exist_ok=True)
    record = f'echo "$*" >> {log}\n'
    write_script(os.path.join(directory, "systemctl"), record + (systemctl_body or "exit 0\n"))
    write_script(os.path.join(directory, "sudo"), record + (sudo_body or "exit 0\n"))


def read_log(log):
    try:
        with open(log) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# --- /proc -----------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_fds(pid):
    """fd number -> what it points at."""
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


def children(pid):
    """(pid, state, comm) of every process whose parent is `pid`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(name), fields[0], comm))
    return out


def state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1][0]


def zombies(pid):
    return [c for c in children(pid) if c[1] == "Z"]


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# --- X ---------------------------------------------------------------------

def sweep_stale_folders():
    """Removes the temp folders of test processes that were killed before
    they could (a CTest timeout sends SIGKILL); the name holds the pid."""
    base = tempfile.gettempdir()
    for name in os.listdir(base):
        match = re.fullmatch(r"tolmeran-rb-(\d+)-\w+", name)
        if not match:
            continue
        try:
            os.kill(int(match.group(1)), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(base, name), ignore_errors=True)
        except PermissionError:
            pass


class Xvfb:
    """A private X server; its display number is picked by the server."""

    def __init__(self, workdir):
        read, write = os.pipe()
        with open(os.path.join(workdir, "xvfb.log"), "wb") as errors:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-ac",
                 "-screen", "0", "1280x1024x24", "-noreset"],
                pass_fds=[write], stdout=subprocess.DEVNULL, stderr=errors,
                preexec_fn=_die_with_us)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.display = xdisplay.Display(self.name)

    def close(self):
        with contextlib.suppress(Exception):
            self.display.close()
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Session(contextlib.ExitStack):
    """One test's world: a temp folder, an Xvfb and the programs started in it."""

    def __init__(self, test):
        super().__init__()
        self.test = test

    def __enter__(self):
        super().__enter__()
        try:
            become_subreaper()
            self.callback(reap_strays)
            sweep_stale_folders()
            self.dir = tempfile.mkdtemp(prefix=f"tolmeran-rb-{os.getpid()}-")
            os.chmod(self.dir, 0o755)
            self.callback(shutil.rmtree, self.dir, True)
            self.runtime = os.path.join(self.dir, "runtime")
            os.mkdir(self.runtime, 0o700)
            self.xvfb = Xvfb(self.dir)
            self.callback(self.xvfb.close)
            self._buttons = None
        except BaseException:
            self.close()
            raise
        return self

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def base_env(self, path):
        env = {"DISPLAY": self.xvfb.name, "XDG_RUNTIME_DIR": self.runtime,
               "HOME": self.dir, "LANG": "C.UTF-8", "QT_QPA_PLATFORM": "xcb"}
        if path is not None:
            env["PATH"] = path
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def buttons(self):
        """Button rectangles in window coordinates, from the probe."""
        if self._buttons is None:
            out = subprocess.run([PROBE], env=self.base_env("/usr/bin:/bin"),
                                 capture_output=True, timeout=HANG, check=True)
            self._buttons = json.loads(out.stdout)
        return self._buttons

    def start(self, path=None, env=None, envp=None, wrapper=(), name="program"):
        """Starts the binary. `env` is a mapping added to the base; `envp` a
        list of raw "NAME=value" entries passed exactly (through the
        launcher); `wrapper` a command line put in front (valgrind, setpriv)."""
        program = Program(self, name)
        if envp is not None:
            envfile = self.path(name + ".env")
            with open(envfile, "wb") as f:
                for entry in envp:
                    f.write(entry.encode() + b"\0")
            argv = [LAUNCHER, envfile, *wrapper, BINARY]
            process_env = {}
        else:
            argv = [*wrapper, BINARY]
            process_env = self.base_env(path)
            process_env.update(env or {})
        program.launch(argv, process_env, self.dir)
        self.callback(program.kill)
        _watched.append(program)
        self.callback(lambda: program in _watched and _watched.remove(program))
        return program


class Program:
    """The running binary: its window, its input, its /proc."""

    def __init__(self, session, name):
        self.session = session
        self.name = name
        self.stdout_path = session.path(name + ".stdout")
        self.stderr_path = session.path(name + ".stderr")
        self.window = None
        self.process = None

    def launch(self, argv, env, cwd):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                preexec_fn=_die_with_us)

    @property
    def pid(self):
        return self.process.pid

    def program_pid(self):
        """The pid of the binary itself, which a wrapper such as setpriv
        execs into but valgrind does not change either."""
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    # The window: found by title and by the pid Qt writes into _NET_WM_PID.
    def wait_window(self, timeout=HANG):
        d = self.session.xvfb.display
        wm_pid = d.intern_atom("_NET_WM_PID")

        def find():
            if not self.alive():
                raise AssertionError(
                    f"program ended early with {self.process.returncode}: "
                    + self.stderr().decode(errors="replace")[-2000:])
            for w in d.screen().root.query_tree().children:
                try:
                    if w.get_wm_name() != TITLE:
                        continue
                    prop = w.get_full_property(wm_pid, X.AnyPropertyType)
                    if prop and prop.value[0] == self.pid and \
                            w.get_attributes().map_state == X.IsViewable:
                        return w
                except Exception:
                    continue
            return None

        self.window = wait_for(find, "the window to show", timeout, 0.05)
        return self.window

    def geometry(self):
        d = self.session.xvfb.display
        g = self.window.get_geometry()
        origin = self.window.translate_coords(d.screen().root, 0, 0)
        return -origin.x, -origin.y, g.width, g.height

    def check_alive(self):
        if not self.alive():
            if self in _watched:
                _watched.remove(self)  # told once
            raise AssertionError(
                f"program ended with {self.process.returncode}; standard error ends:\n"
                + self.stderr().decode(errors="replace")[-4000:])

    def click_events(self, buttons):
        """Queues a click on each named button in turn, through XTEST, as a
        mouse would: move there, press, release. Returns at once."""
        self.check_alive()
        d = self.session.xvfb.display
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

    def click(self, *buttons):
        self.click_events(buttons)

    def keys(self, *names, ctrl=False):
        """Types keys (X keysym names) into the window, which gets the X
        input focus first: without a window manager nothing else gives it."""
        d = self.session.xvfb.display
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

    def copied_output(self):
        """The output area's text as the user copies it: click into it,
        Ctrl+A, Ctrl+C, and read the clipboard as UTF-8 bytes."""
        d = self.session.xvfb.display
        env = dict(os.environ, DISPLAY=self.session.xvfb.name)
        # A marker first, so an older copy is not taken for this one.
        marker = b"\x01not copied yet"
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=marker, env=env,
                       check=True, timeout=HANG, preexec_fn=_die_with_us)
        x0, y0, width, height = self.geometry()
        xtest.fake_input(d, X.MotionNotify, x=x0 + width * 3 // 4, y=y0 + 30)
        xtest.fake_input(d, X.ButtonPress, 1)
        xtest.fake_input(d, X.ButtonRelease, 1)
        self.keys("a", "c", ctrl=True)

        def read():
            self.check_alive()
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                                 env=env, capture_output=True, timeout=HANG)
            return out.returncode == 0 and out.stdout != marker and out.stdout
        return wait_for(read, "the clipboard to hold the output area's text", interval=0.2)

    def check_no_sanitizer_report(self):
        report = SANITIZER_REPORT.search(self.stderr())
        if report:
            raise AssertionError("sanitizer report on standard error:\n"
                                 + self.stderr().decode(errors="replace")[-6000:])

    def terminate(self):
        """Ends the program the ordinary way and checks how it went."""
        self.check_alive()
        if self in _watched:
            _watched.remove(self)
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(HANG)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("program did not end on SIGTERM")
        self.check_no_sanitizer_report()
        if code != 0:
            raise AssertionError(f"program ended with {code}: "
                                 + self.stderr().decode(errors="replace")[-3000:])

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class TestCase(unittest.TestCase):
    """Skips when Xvfb is absent; gives each test a fresh Session."""

    def setUp(self):
        if not shutil.which("Xvfb"):
            self.skipTest("Xvfb is not installed")
        if not (BINARY and PROBE and LAUNCHER):
            self.fail("TOLMERAN, BUTTON_PROBE and ENV_LAUNCHER must be set")
        self.session = Session(self).__enter__()
        self.addCleanup(self.session.close)

    def log(self, text):
        # Measurements go to the CTest log (ctest -V / --output-on-failure).
        print(f"[{self.id().split('.')[-1]}] {text}", file=sys.stderr, flush=True)


def main():
    unittest.main(verbosity=2)
