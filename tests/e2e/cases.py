"""End-to-end cases, run inside the booted container by run_e2e.py: the real
binary under Xvfb presses the real systemctl against the real systemd and
Debian's nginx; every case checks what the window shows (over AT-SPI) and
what really happened to the service.

Before any case, the container's administrator (root) puts the example
polkit rule and sudoers entry into place and makes a member of the group
they name; the cases then press every button as root, as that member
started from a desktop menu, and as a user outside the group.

Usage (as root, inside the container): /usr/bin/python3 cases.py BINARY
"""
import os
import pwd
import signal
import socket
import subprocess
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness.processes import end_program  # noqa: E402
from xharness.session import Session  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402
from panel_texts import KILL_TEXT, RELOAD_TEXT, REOPEN_TEXT, START_TEXT, STOP_TEXT, WELCOME  # noqa: E402

BINARY = None
USER = "tolmeran-e2e"
GROUP = "tolmeran"
MEMBER = "tolmeran-member"
# Copied in beside this folder by run_e2e.py.
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
# Where an administrator copies the examples, and with which mode.
INSTALLED = [("50-tolmeran.rules", "/etc/polkit-1/rules.d/50-tolmeran.rules", "0644"),
             ("tolmeran.sudoers", "/etc/sudoers.d/tolmeran", "0440")]
# What a desktop session's menu hands the programs it starts.
DESKTOP_PATH = "/usr/local/bin:/usr/bin:/bin"


def run(argv):
    done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=HANG)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr}")


def setUpModule():
    """As an administrator would: the group, a member and an outsider with
    homes, and the two example files copied into place once sudo has
    checked the sudoers one. The container's /etc is an overlay: the host
    never sees any of it."""
    run(["groupadd", "--system", GROUP])
    run(["useradd", "--create-home", "--shell", "/bin/sh", "--groups", GROUP, MEMBER])
    run(["useradd", "--create-home", "--shell", "/bin/sh", USER])
    run(["visudo", "-cf", os.path.join(EXAMPLES, "tolmeran.sudoers")])
    for name, target, mode in INSTALLED:
        run(["install", "-m", mode, os.path.join(EXAMPLES, name), target])


def login(user):
    """Popen keywords for a process of `user` as a desktop login starts it:
    the groups the user database gives (as initgroups does), its home as
    working folder, a session of its own and so no controlling terminal."""
    entry = pwd.getpwnam(user)
    return {"user": entry.pw_uid, "group": entry.pw_gid,
            "extra_groups": os.getgrouplist(user, entry.pw_gid), "cwd": entry.pw_dir,
            "start_new_session": True, "stdin": subprocess.DEVNULL}


def open_session(pid, user, remote=False):
    """Puts the process `pid` of `user` into a new logind session, as
    pam_systemd does at a login: a local one on seat0, where logind makes
    the newest session the active one (the seat has no terminals), or a
    remote one as an SSH login opens. Returns the session's id and the
    descriptor that keeps it open; closing it ends the session."""
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    request = GLib.Variant("(uusssssussbssa(sv))", (
        pwd.getpwnam(user).pw_uid, pid, "tolmeran-e2e", "x11", "user", "",
        "" if remote else "seat0", 0, "", "", remote, "", "192.0.2.1" if remote else "", []))
    reply, fds = bus.call_with_unix_fd_list_sync(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "CreateSession", request, GLib.VariantType("(soshusub)"), Gio.DBusCallFlags.NONE,
        HANG * 1000, None, None)
    return reply.unpack()[0], fds.steal_fds()[0]


def session_state(session_id):
    """(remote, active) as logind tells polkit."""
    done = subprocess.run(["loginctl", "show-session", session_id, "-p", "Remote", "-p",
                           "Active", "--value"], capture_output=True, text=True, timeout=HANG)
    return tuple(line == "yes" for line in done.stdout.split())


def desktop_env(session, user):
    """The environment a desktop session gives what its menu starts, on
    `session`'s display and buses; the accessibility switch lets the cases
    read the window as a screen reader does."""
    entry = pwd.getpwnam(user)
    env = {name: session.env[name] for name in ("DISPLAY", "XDG_RUNTIME_DIR",
                                                "DBUS_SESSION_BUS_ADDRESS",
                                                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON")}
    env.update(HOME=entry.pw_dir, USER=user, LOGNAME=user, SHELL=entry.pw_shell,
               PATH=DESKTOP_PATH, LANG="C.UTF-8", XDG_SESSION_TYPE="x11")
    return env


def as_desktop_user(session, user, argv):
    """`argv` run by `user` as the program would run it from a desktop menu."""
    return subprocess.run(argv, env=desktop_env(session, user), capture_output=True, text=True,
                          timeout=HANG, **login(user))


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

    def start_program(self):
        return self.session.run_program(BINARY)

    def launch(self):
        proc = self.start_program()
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
    """Outside the group, with no polkit agent to answer for it: systemd
    refuses the start."""
    user = USER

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


class FromDesktopMenu:
    """The program started as the class's user, the way a desktop menu
    starts it: login() and desktop_env(), its standard output kept, in the
    user's active local session."""

    def start_program(self):
        proc = subprocess.Popen([BINARY], env=desktop_env(self.session, self.user),
                                stdout=subprocess.PIPE, **login(self.user))
        self.addCleanup(os.close, open_session(proc.pid, self.user)[1])
        return proc


class AsGroupMember(FromDesktopMenu, AsRoot):
    """Every case of AsRoot again, pressed by a member of the group from a
    desktop menu: the polkit rule lets its systemctl through and the sudoers
    entry its sudo, with no password asked and no terminal to ask on."""
    user = MEMBER


# Every button as pressed by a user outside the group: (caption, last-action
# label, nginx's state before, the command it runs, what in that command's
# standard error says why it failed, what the output area shows, what the
# program prints). {failure} is the failure text, {stderr} the command's
# standard error.
REFUSAL = "Interactive authentication required."
OUTSIDER_PRESSES = [
    ("Start", "Last Action: start Server", "inactive", ["systemctl", "start", "nginx"],
     REFUSAL, "{failure}", ""),
    ("Stop", "Last Action: stop Server", "active", ["systemctl", "stop", "nginx"],
     REFUSAL, "{failure}", ""),
    ("Quit", "Last Action: quit Server", "active", ["systemctl", "quit", "nginx"],
     "Unknown command verb quit.", "{failure}", ""),
    ("ReOpen", "Last Action: reopen Server", "active", ["systemctl", "restart", "nginx"],
     REFUSAL, "{failure}", ""),
    ("Reload", "Last Action: reload Server", "active", ["systemctl", "reload", "nginx"],
     REFUSAL, "{stderr}", "{failure}\n{stderr}\n"),
    ("KILL", "Last Action: kill nginx Services", "active", ["sudo", "killall", "-KILL", "nginx"],
     "a terminal is required to read the password", "Error: {failure}", ""),
]


class AsOutsider(FromDesktopMenu, Panel):
    """A user outside the group, from a desktop menu: neither the polkit rule
    nor the sudoers entry lets it in, so every button shows its command's
    failure and nginx stays as it was."""
    user = USER

    def test_every_button_fails_and_leaves_nginx_alone(self):
        for caption, label, before, argv, reason, shows, prints in OUTSIDER_PRESSES:
            with self.subTest(caption):
                ensure(before)
                service, old_workers = (state(), main_pid()), workers()
                direct = as_desktop_user(self.session, USER, argv)
                self.assertNotEqual(direct.returncode, 0, f"{USER} may run {argv}")
                self.assertIn(reason, direct.stderr)
                texts = {"failure": f"exit status {direct.returncode}", "stderr": direct.stderr}

                proc = self.launch()
                self.press(proc, caption)
                self.assertShows(proc, label, shows.format(**texts))
                wait_for(lambda: not children(proc.pid), f"the {caption} command to end")
                self.assertShows(proc, label, shows.format(**texts))
                self.assertEqual(self.quit_and_output(proc), prints.format(**texts))
                self.assertEqual((state(), main_pid()), service)
                self.assertLessEqual(old_workers, workers(), "nginx's workers were replaced")


MANAGE_UNITS = "org.freedesktop.systemd1.manage-units"
# What polkit answers, with the example rule in place, for a process of the
# user in a session of this kind: the active local session a user sits at,
# an SSH login's remote one, none (a cron job), or a local one left in the
# background once another user took the seat over. (polkit counts a session
# active while any session of its user is.) (user, session, action, unit,
# verb, allowed).
POLKIT_DECISIONS = [
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "start", True),
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "stop", True),
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "restart", True),
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "reload", True),
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "try-restart", False),
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "reload-or-restart", False),
    (MEMBER, "active local", MANAGE_UNITS, "nginx.service", "kill", False),
    (MEMBER, "active local", MANAGE_UNITS, "ssh.service", "start", False),
    (MEMBER, "active local", MANAGE_UNITS, "nginx-debug.service", "start", False),
    (MEMBER, "active local", "org.freedesktop.systemd1.manage-unit-files", "nginx.service",
     "start", False),
    (MEMBER, "remote", MANAGE_UNITS, "nginx.service", "start", False),
    (MEMBER, "inactive local", MANAGE_UNITS, "nginx.service", "start", False),
    (MEMBER, "none", MANAGE_UNITS, "nginx.service", "start", False),
    (USER, "active local", MANAGE_UNITS, "nginx.service", "start", False),
]
# Session kind -> (remote, active) as logind reports it; a session on no
# seat is always active.
SESSION_STATES = {"active local": (False, True), "remote": (True, True),
                  "inactive local": (False, False)}
# What sudo lets the user run, with the example entry in place: (user,
# the user to run as, command line, allowed).
SUDO_DECISIONS = [
    (MEMBER, "root", ["/usr/bin/killall", "-KILL", "nginx"], True),
    (MEMBER, "root", ["killall", "-KILL", "nginx"], True),
    (MEMBER, "root", ["/usr/bin/killall", "nginx"], False),
    (MEMBER, "root", ["/usr/bin/killall", "-9", "nginx"], False),
    (MEMBER, "root", ["/usr/bin/killall", "-KILL", "sshd"], False),
    (MEMBER, "root", ["/usr/bin/killall", "-KILL", "nginx", "sshd"], False),
    (MEMBER, "root", ["/usr/bin/id"], False),
    (MEMBER, "nobody", ["/usr/bin/killall", "-KILL", "nginx"], False),
    (USER, "root", ["/usr/bin/killall", "-KILL", "nginx"], False),
]


def start_time(pid):
    """The process's start time in clock ticks, as polkit names a process."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[19])


def ask_polkit(user, kind, action, unit, verb):
    """pkcheck's answer for a process of `user` in a session of `kind`
    asking for `action` with these details, as systemd asks it for a unit
    job."""
    uid = pwd.getpwnam(user).pw_uid
    held = []
    other = USER if user != USER else MEMBER
    with subprocess.Popen(["sleep", str(HANG)], **login(user)) as subject, \
            subprocess.Popen(["sleep", str(HANG)], **login(other)) as later:
        try:
            if kind != "none":
                session_id, fd = open_session(subject.pid, user, remote=kind == "remote")
                held.append(fd)
                if kind == "inactive local":
                    # Another user's newer session takes the seat over.
                    held.append(open_session(later.pid, other)[1])
                state = session_state(session_id)
                if state != SESSION_STATES[kind]:
                    raise AssertionError(f"a {kind} session is (remote, active) {state}")
            return subprocess.run(
                ["pkcheck", "--action-id", action,
                 "--process", f"{subject.pid},{start_time(subject.pid)},{uid}",
                 "--detail", "unit", unit, "--detail", "verb", verb],
                capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=HANG)
        finally:
            for fd in held:
                os.close(fd)
            subject.kill()
            later.kill()


class ExampleFiles(unittest.TestCase):
    """What the two installed examples allow, asked of polkitd and sudo
    themselves without running anything: exactly the buttons' commands for
    the group's members, nothing else and nobody else."""

    def test_polkit_rule(self):
        for user, kind, action, unit, verb, allowed in POLKIT_DECISIONS:
            with self.subTest(user=user, session=kind, action=action, unit=unit, verb=verb):
                done = ask_polkit(user, kind, action, unit, verb)
                # 1 is "not authorized", 2 "needs authentication"; others are errors.
                self.assertIn(done.returncode, (0,) if allowed else (1, 2), done.stderr)

    def test_sudoers_entry(self):
        for user, runas, argv, allowed in SUDO_DECISIONS:
            with self.subTest(user=user, runas=runas, argv=argv):
                done = subprocess.run(["sudo", "-l", "-U", user, "-u", runas, *argv],
                                      capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=HANG)
                self.assertEqual(done.returncode, 0 if allowed else 1,
                                 done.stdout + done.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: cases.py BINARY [unittest options]")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
