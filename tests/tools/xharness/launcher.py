"""The binary under test as a Program: started by launch() with its
streams in files, optionally through the launcher (tests/robustness/
env_launcher.c) that sets up odd launch conditions or a raw environment,
or behind a wrapper (valgrind, setpriv). A Program clicks its buttons
where the probe places them, types keys into its window, copies its
output area out, and ends by a signal with its exit status checked.
"""
import signal
import subprocess

from xharness import clipboard, probe, windows, xinput
from xharness.target import BINARY, ENV_LAUNCHER, SANITIZER_REPORT
from xharness.timing import HANG


def launch(session, path_dirs=("/usr/bin", "/bin"), env=None, envp=None, conditions=(),
           wrapper=(), name="program"):
    """Starts the binary on `session`'s display; see Session.launch()."""
    program = Program(session, name)
    argv = [*wrapper, BINARY]
    process_env = session.program_env(path_dirs)
    process_env.update(env or {})
    if envp is not None:
        envfile = session.path(name + ".env")
        with open(envfile, "wb") as f:
            f.write(b"".join(entry.encode() + b"\0" for entry in envp))
        conditions = ["-e", envfile, *conditions]
        process_env = {}
    if conditions:
        argv = [ENV_LAUNCHER, *conditions, "--", *argv]
    with open(program.stdout_path, "wb") as out, open(program.stderr_path, "wb") as err:
        program.process = session.start(argv, env=process_env, die_with_us=False,
                                        cwd=session.runtime, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err)
    session.watch(program)
    return program


class Program:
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
            self.session.unwatch(self)  # told once
            raise AssertionError(
                f"{self.name} ended with {self.process.returncode}; standard error ends:\n"
                + self.stderr().decode(errors="replace")[-4000:])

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
        return windows.geometry(self.session, self.window)

    def click(self, *buttons):
        """Queues a click on each named button in turn, through XTEST, as a
        mouse would: move there, press, release. Returns at once."""
        self.check_alive()
        d = self.session.xconn
        rects = self.session.buttons()
        origin = self.geometry()[:2]
        for word in buttons:
            # Near the left edge: it stays put while the window widens.
            xinput.fake_click(d, *probe.button_point(rects, word, origin))
        d.sync()

    def keys(self, *names, ctrl=False):
        """Types keys (X keysym names) into the window, which gets the X
        input focus first (see xinput.type_into())."""
        xinput.type_into(self.session, self.window, names, ctrl=ctrl)

    def copied_output(self, after_input=None):
        """The output area's text as the user copies it, as UTF-8 bytes (see
        clipboard.copied_output())."""
        return clipboard.copied_output(self, after_input)

    def check_no_sanitizer_report(self):
        if SANITIZER_REPORT.search(self.stderr()):
            raise AssertionError("sanitizer report on standard error:\n"
                                 + self.stderr().decode(errors="replace")[-6000:])

    def end_by(self, sig=signal.SIGTERM, timeout=HANG):
        """Sends `sig` and returns the exit status (negative: the signal
        that ended it); fails if the program does not end."""
        self.check_alive()
        self.session.unwatch(self)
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
        self.session.unwatch(self)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
