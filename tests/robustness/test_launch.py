"""How the program is launched: standard streams closed, signals inherited
ignored or blocked, no display at all. The launcher sets each condition and
execs the binary; the window must work as usual, whatever is open of standard
output must carry Reload's lines, the commands must get SIGCHLD at its
default and keep what else was ignored, and SIGINT or SIGTERM must end the
program with status 0 even while an action waits for its command."""
import atexit
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs, suite, target  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402
from panel_texts import KILL_TEXT, STOP_TEXT  # noqa: E402

INT, TERM, CHLD, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGCHLD, signal.SIGHUP
# glibc's posix_spawn leaves its own two signals ignored in every child.
GLIBC_OWN = (1 << 31) | (1 << 32)
RELOAD_LINES = b"exit status 1\nreload failed\n\n"


def ignore(*signals):
    return [arg for sig in signals for arg in ("-i", str(int(sig)))]


def block(*signals):
    return [arg for sig in signals for arg in ("-b", str(int(sig)))]


def mask(*signals):
    return sum(1 << (int(sig) - 1) for sig in signals)


# What the launcher does, what else runs in front of the binary, the
# descriptors it closed, the signals the commands must find ignored, and
# the signal that ends the program.
CONDITIONS = [
    ("descriptor 0 closed", ["-c", "0"], (), {0}, (), TERM),
    ("descriptor 1 closed", ["-c", "1"], (), {1}, (), INT),
    ("descriptor 2 closed", ["-c", "2"], (), {2}, (), TERM),
    ("SIGCHLD ignored", ignore(CHLD), (), set(), (), INT),
    ("SIGINT and SIGTERM ignored", ignore(INT, TERM), (), set(), (INT, TERM), TERM),
    ("SIGINT and SIGTERM ignored", ignore(INT, TERM), (), set(), (INT, TERM), INT),
    ("SIGINT and SIGTERM blocked", block(INT, TERM), (), set(), (), TERM),
    ("SIGINT and SIGTERM blocked", block(INT, TERM), (), set(), (), INT),
    ("SIGHUP ignored by nohup", [], ("nohup",), set(), (HUP,), TERM),
]


class Launch(ProgramTest):
    accessibility = True

    def stubs(self):
        """systemctl reports its own signal state for each verb; Reload fails
        with a line on standard error, Quit holds until released."""
        stubs = Stubs(self.session.runtime)
        # Read by the shell's builtins: a command it waited for would find
        # the shell with signals blocked for the wait.
        stubs.add("systemctl", 'while read -r field value; do case $field in\n'
                  f'  SigIgn:|SigBlk:) echo "$field$value" ;; esac; done < /proc/$$/status'
                  f' > \'{stubs.dir}\'/"$1"\n'
                  'case "$1" in\n'
                  '  reload) echo "reload failed" >&2; exit 1 ;;\n'
                  '  quit) ' + stubs.hold() + ' ;;\n'
                  'esac\n')
        stubs.add("sudo", "exit 0\n")
        return stubs

    def signal_masks(self, stubs, verb):
        with open(os.path.join(stubs.dir, verb)) as f:
            fields = dict(line.split(":") for line in f.read().split("\n") if line)
        return int(fields["SigIgn"], 16), int(fields["SigBlk"], 16)

    def texts_become(self, program, label, output):
        s = self.session
        try:
            s.wait_for(lambda: s.panel_texts(program.pid) == (label, output),
                       f"label {label!r} and output {output!r}")
        except AssertionError:
            self.assertEqual(s.panel_texts(program.pid), (label, output))

    def test_conditions(self):
        for what, options, wrapper, closed, ignored, ending in CONDITIONS:
            with self.subTest(what, ending=ending.name):
                self.run_condition(options, wrapper, closed, ignored, ending)

    def run_condition(self, options, wrapper, closed, ignored, ending):
        s = self.session
        stubs = self.stubs()
        program = s.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"], conditions=options,
                           wrapper=wrapper)
        self.addCleanup(program.kill)
        program.wait_window()
        s.find(program.pid, "label", "version: 1.0 Alpha")
        # A closed stream has the null device in its place, not whatever
        # the program opened next (the X connection, for one).
        fds = procfs.open_fds(program.pid)
        for fd in closed:
            self.assertEqual(fds.get(fd), "/dev/null", f"descriptor {fd}")
        # SIGCHLD back at its default; SIGINT and SIGTERM may stay ignored
        # (the commands inherit that), but must end the program all the same.
        own = int(procfs.status_fields(program.pid)["SigIgn"], 16)
        self.assertEqual(own & mask(CHLD), 0, "SIGCHLD ignored by the program")

        program.click("stop")
        self.texts_become(program, "Last Action: stop Server", STOP_TEXT)
        program.click("reload")
        self.texts_become(program, "Last Action: reload Server", "reload failed\n")
        if 1 not in closed:
            s.wait_for(lambda: len(program.stdout()) >= len(RELOAD_LINES), "Reload's lines")
            self.assertEqual(program.stdout(), RELOAD_LINES)
        # The window still takes presses and shows their outcome.
        program.click("kill")
        self.texts_become(program, "Last Action: kill nginx Services", KILL_TEXT)

        # Ends at once, also while an action waits for its command, which
        # runs on.
        program.click("quit")
        pid = s.wait_for(lambda: [p for p, c in stubs.calls() if c == "systemctl quit nginx"],
                         "Quit's command")[0]
        self.texts_become(program, "Last Action: quit Server", KILL_TEXT)
        self.assertEqual(program.end_by(ending), 0, program.stderr().decode(errors="replace"))
        self.assertTrue(procfs.alive(int(pid)), "Quit's command was ended with the program")
        stubs.do_release()
        if 2 not in closed:
            self.assertEqual(program.stderr(), b"")

        for verb in ("stop", "reload"):
            sig_ign, sig_blk = self.signal_masks(stubs, verb)
            self.assertEqual(sig_ign & ~GLIBC_OWN, mask(*ignored), f"{verb}: ignored signals")
            self.assertEqual(sig_blk & mask(CHLD, INT, TERM), 0, f"{verb}: blocked signals")


def _listened_on(number):
    """Whether something listens on display `number`'s abstract socket,
    which libxcb tries first and which leaves no file behind."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(f"\0/tmp/.X11-unix/X{number}")
        return True
    except OSError:
        return False
    finally:
        probe.close()


def free_display():
    """A display number that no X server here serves, held for this process:
    its lock file, made as an X server makes one, keeps Xvfb and the other
    suites' stand-in displays off the number until this process ends."""
    number = 900
    while True:
        lock = f"/tmp/.X{number}-lock"
        if not (os.path.exists(lock) or os.path.exists(f"/tmp/.X11-unix/X{number}")
                or _listened_on(number)):
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                pass
            else:
                os.write(fd, b"%10d\n" % os.getpid())
                os.close(fd)
                atexit.register(_remove, lock)
                return f":{number}"
        number += 1


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


NO_DISPLAY = ("tolmeran: no display to open the window on: neither DISPLAY nor "
              "WAYLAND_DISPLAY is set\n")


class NoDisplay(unittest.TestCase):
    def run_without_window(self, settings):
        """Runs the binary with only `settings` naming a display, cores
        allowed, in a folder of its own; returns its status and streams."""
        folder = tempfile.mkdtemp(prefix="tolmeran-nodisplay-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        # No bus: libdbus's default would autolaunch one through the display,
        # a fork that a sanitized build makes slow enough to be judged silent.
        env = {"PATH": "/usr/bin:/bin", "HOME": folder, "LANG": "C.UTF-8",
               "XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": "disabled:", **settings}
        env.update({k: os.environ[k] for k in target.SANITIZER_OPTIONS if k in os.environ})

        def cores_on():
            resource.setrlimit(resource.RLIMIT_CORE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        done = subprocess.run([target.BINARY], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=HANG, preexec_fn=cores_on)
        # Where kernel.core_pattern pipes cores elsewhere, the status is what
        # tells an abort.
        cores = [n for n in os.listdir(folder) if n.startswith("core")]
        return done.returncode, done.stdout, done.stderr, cores

    def test_one_line_and_status_1(self):
        display = free_display()
        cases = [
            ("neither set", {}, NO_DISPLAY),
            ("DISPLAY unserved", {"DISPLAY": display},
             f"tolmeran: cannot open the window: no display could be reached "
             f"(DISPLAY={display})\n"),
            ("WAYLAND_DISPLAY unserved", {"WAYLAND_DISPLAY": "tolmeran-none"},
             "tolmeran: cannot open the window: no display could be reached "
             "(WAYLAND_DISPLAY=tolmeran-none)\n"),
            ("both unserved", {"WAYLAND_DISPLAY": "tolmeran-none", "DISPLAY": display},
             "tolmeran: cannot open the window: no display could be reached "
             f"(WAYLAND_DISPLAY=tolmeran-none, DISPLAY={display})\n"),
            # X11 first, then Wayland, by the program's own choice: the
            # line names the user's settings only.
            ("GNOME Wayland, both unserved",
             {"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME",
              "WAYLAND_DISPLAY": "tolmeran-none", "DISPLAY": display},
             "tolmeran: cannot open the window: no display could be reached "
             f"(WAYLAND_DISPLAY=tolmeran-none, DISPLAY={display})\n"),
        ]
        for what, settings, line in cases:
            with self.subTest(what):
                status, out, err, cores = self.run_without_window(settings)
                self.assertEqual((status, out, err.decode(errors="replace")), (1, b"", line))
                self.assertEqual(cores, [])


def silent_display():
    """A display that takes the connection and never answers it: an X
    server's abstract socket (libxcb tries it first) with nobody speaking
    on it. Returns the listening socket and the DISPLAY that reaches it."""
    number = int(free_display()[1:])
    while True:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.bind(f"\0/tmp/.X11-unix/X{number}")
        except OSError:
            server.close()
            number += 1
            continue
        server.listen(1)
        return server, f":{number}"


class StartUp(ProgramTest):
    """Before its event loop runs the program is still starting: a signal
    ends it the default way, and a window it cannot open is reported with
    whatever names the cause."""

    def test_signal_while_the_display_never_answers(self):
        for ending in (TERM, INT):
            with self.subTest(ending=ending.name):
                server, display = silent_display()
                self.addCleanup(server.close)
                program = self.session.launch(env={"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"},
                                              name=f"silent-{ending.name}")
                self.addCleanup(program.kill)
                server.settimeout(HANG)
                connection, _ = server.accept()
                self.addCleanup(connection.close)
                # The program now waits for the server's first answer.
                self.assertEqual(program.end_by(ending), -ending,
                                 program.stderr().decode(errors="replace"))

    def test_toolkit_causes_on_a_live_display(self):
        # An empty file where the X11 plugin's own Qt library should be.
        broken = self.session.path("broken-libraries")
        os.makedirs(broken, exist_ok=True)
        open(os.path.join(broken, "libQt6XcbQpa.so.6"), "wb").close()
        cases = [
            ("plugin that does not exist", {"QT_QPA_PLATFORM": "bogus"},
             'Could not find the Qt platform plugin "bogus"'),
            ("library the plugin needs does not load",
             {"QT_QPA_PLATFORM": "xcb", "LD_LIBRARY_PATH": broken},
             'Could not load the Qt platform plugin "xcb"'),
        ]
        for what, env, qt_line in cases:
            with self.subTest(what):
                program = self.session.launch(env=env, name=what.replace(" ", "-"))
                status = program.process.wait(HANG)
                err = program.stderr().decode(errors="replace")
                self.assertEqual(status, 1, err)
                lines = err.split("\n")
                self.assertEqual(lines[0],
                                 "tolmeran: cannot open the window: the toolkit reported:")
                # Qt's own lines, naming the plugin and those that exist.
                self.assertIn(qt_line, lines[1])
                self.assertTrue(any(line.startswith("Available platform plugins are:")
                                    and "xcb" in line for line in lines), err)
                self.assertNotIn("no display", err)
                self.assertEqual(
                    [n for n in os.listdir(self.session.runtime) if n.startswith("core")], [])


class QuietStart(ProgramTest):
    accessibility = True

    def test_nothing_on_standard_streams_at_start(self):
        program = self.session.launch()
        program.wait_window()
        self.session.find(program.pid, "label", "version: 1.0 Alpha")
        program.terminate()
        self.assertEqual((program.stdout(), program.stderr()), (b"", b""))


if __name__ == "__main__":
    suite.main(accessibility=True)
