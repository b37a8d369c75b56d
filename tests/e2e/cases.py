"""End-to-end cases, run inside the booted container by run_e2e.py: the real
binary under Xvfb presses the real systemctl against the real systemd and
Debian's nginx; every case checks what the window shows (over AT-SPI) and
what really happened to the service.

Usage (as root, inside the container): /usr/bin/python3 cases.py BINARY
"""
import os
import pwd
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness.processes import end_program  # noqa: E402
from xharness.session import Session  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402
from panel_texts import KILL_TEXT, RELOAD_TEXT, REOPEN_TEXT, START_TEXT, STOP_TEXT, WELCOME  # noqa: E402

BINARY = None
USER = "tolmeran-e2e"


def systemctl(*args, user=None):
    """The real systemctl, as the program would run it (no terminal, so no
    password agent either)."""
    kw = {}
    if user is not None:
        entry = pwd.getpwnam(user)
        kw = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
    return subprocess.run(["systemctl", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=HANG, **kw)


def state():
    return systemctl("is-active", "nginx").stdout.strip()


def main_pid():
    return int(systemctl("show", "-p", "MainPID", "--value", "nginx").stdout.strip() or 0)


def processes():
    """(pid, ppid, argv) of every process in the container."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            found.append((int(entry), int(fields[1]), argv))
    return found


def nginx_processes():
    return [p for p in processes() if p[2] and p[2][0].startswith("nginx:")]


def workers():
    return {pid for pid, _, argv in nginx_processes() if argv[0] == "nginx: worker process"}


def answers():
    """nginx's welcome page over 127.0.0.1:80, or None."""
    done = subprocess.run(["curl", "-sS", "--max-time", "10", "http://127.0.0.1:80/"],
                          capture_output=True, text=True, timeout=HANG)
    return done.stdout if done.returncode == 0 else None


def refused():
    with socket.socket() as s:
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", 80))
        except ConnectionRefusedError:
            return True
    return False


def children(pid):
    return [p for p in processes() if p[1] == pid]


def ensure(wanted):
    """Puts nginx into `wanted` ("active" or "inactive") by the real
    systemctl, so that each case sets up its own starting point."""
    systemctl("reset-failed", "nginx")
    done = systemctl("start" if wanted == "active" else "stop", "nginx")
    if done.returncode != 0:
        raise AssertionError(f"could not make nginx {wanted}: {done.stderr}")
    wait_for(lambda: state() == wanted, f"nginx {wanted}")
    if wanted == "active":
        wait_for(lambda: workers(), "nginx's workers")
        wait_for(answers, "nginx to answer")


class Panel(unittest.TestCase):
    """One X session for the class; a fresh program for every case."""
    user = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session(user=cls.user)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        systemctl("reset-failed", "nginx")

    def launch(self):
        proc = self.session.run_program(BINARY)
        self.addCleanup(end_program, proc)
        self.session.find_window(proc.pid)
        self.session.find(proc.pid, "label", "version: 1.0 Alpha")
        return proc

    def texts(self, proc):
        return self.session.panel_texts(proc.pid)

    def press(self, proc, caption):
        """A real click on the button, then waits until the action has run:
        its label shows and the output area no longer holds the welcome text."""
        self.session.click(self.session.find(proc.pid, "push button", caption))
        wait_for(lambda: self.texts(proc)[1] != WELCOME, f"the {caption} action to show")

    def assertShows(self, proc, label, output):
        try:
            wait_for(lambda: self.texts(proc) == (label, output), repr(output))
        except AssertionError:
            self.assertEqual(self.texts(proc), (label, output))

    def quit_and_output(self, proc):
        """Ends the program as SIGTERM does and returns its standard output."""
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(HANG), 0)
        return proc.stdout.read().decode()


class AsRoot(Panel):

    def test_start(self):
        ensure("inactive")
        proc = self.launch()
        self.press(proc, "Start")
        self.assertShows(proc, "Last Action: start Server", START_TEXT)
        wait_for(lambda: state() == "active", "nginx to run")
        self.assertIn("Welcome to nginx", wait_for(answers, "nginx to answer"))
        # Once its background command has ended, the success text stands.
        wait_for(lambda: not children(proc.pid), "the start command to end")
        self.assertShows(proc, "Last Action: start Server", START_TEXT)
        self.assertEqual(self.quit_and_output(proc), "")

    def test_stop(self):
        ensure("active")
        proc = self.launch()
        self.press(proc, "Stop")
        self.assertShows(proc, "Last Action: stop Server", STOP_TEXT)
        self.assertEqual(state(), "inactive")
        self.assertTrue(refused(), "127.0.0.1:80 still takes connections")
        self.assertEqual(nginx_processes(), [])

    def test_reload_while_running(self):
        ensure("active")
        master, old_workers = main_pid(), workers()
        proc = self.launch()
        self.press(proc, "Reload")
        self.assertShows(proc, "Last Action: reload Server", RELOAD_TEXT)
        # The same master with a whole new set of workers.
        wait_for(lambda: workers() and not workers() & old_workers,
                 "nginx's workers to be replaced")
        self.assertEqual(main_pid(), master)
        self.assertIsNotNone(answers())
        self.assertEqual(self.quit_and_output(proc), "")

    def test_reload_while_stopped(self):
        ensure("inactive")
        # What the real systemctl says, and how it ends, when asked the same.
        direct = systemctl("reload", "nginx")
        self.assertNotEqual(direct.returncode, 0)
        self.assertTrue(direct.stderr)
        proc = self.launch()
        self.press(proc, "Reload")
        self.assertShows(proc, "Last Action: reload Server", direct.stderr)
        self.assertEqual(self.quit_and_output(proc),
                         f"exit status {direct.returncode}\n{direct.stderr}\n")
        self.assertEqual(state(), "inactive")

    def test_reopen(self):
        ensure("active")
        old = main_pid()
        proc = self.launch()
        self.press(proc, "ReOpen")
        self.assertShows(proc, "Last Action: reopen Server", REOPEN_TEXT)
        self.assertEqual(state(), "active")
        self.assertNotIn(main_pid(), (0, old), "nginx's main process was not replaced")
        self.assertIsNotNone(wait_for(answers, "nginx to answer"))

    def test_quit(self):
        ensure("active")
        master = main_pid()
        direct = systemctl("quit", "nginx")
        self.assertNotEqual(direct.returncode, 0, "systemctl has learnt a quit verb")
        proc = self.launch()
        self.press(proc, "Quit")
        self.assertShows(proc, "Last Action: quit Server", f"exit status {direct.returncode}")
        # Nothing happened to the service.
        self.assertEqual((state(), main_pid()), ("active", master))

    def test_kill(self):
        ensure("active")
        self.assertTrue(nginx_processes())
        proc = self.launch()
        self.press(proc, "KILL")
        self.assertShows(proc, "Last Action: kill nginx Services", KILL_TEXT)
        # killall sends the signal and returns; the processes go just after.
        try:
            wait_for(lambda: not nginx_processes(), "every nginx process to end")
        except AssertionError:
            self.assertEqual(nginx_processes(), [])
        self.assertTrue(refused())


class AsOrdinaryUser(Panel):
    """No polkit agent answers for the user, so systemd refuses the start."""
    user = USER

    @classmethod
    def setUpClass(cls):
        try:
            pwd.getpwnam(USER)
        except KeyError:
            # The container's /etc is an overlay: the host never sees this user.
            subprocess.run(["useradd", "--no-create-home", "--shell", "/bin/sh", USER],
                           check=True, timeout=HANG)
        super().setUpClass()

    def test_start_refused(self):
        ensure("inactive")
        direct = systemctl("start", "nginx", user=USER)
        self.assertNotEqual(direct.returncode, 0, "an ordinary user may start nginx")
        self.assertEqual(state(), "inactive")

        proc = self.launch()
        self.press(proc, "Start")
        failure = f"exit status {direct.returncode}"
        # The failure text takes the success text's place, and keeps it once
        # the background command is gone.
        self.assertShows(proc, "Last Action: start Server", failure)
        wait_for(lambda: not children(proc.pid), "the start command to end")
        self.assertShows(proc, "Last Action: start Server", failure)
        self.assertEqual(state(), "inactive")
        self.assertEqual(nginx_processes(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: cases.py BINARY [unittest options]")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
