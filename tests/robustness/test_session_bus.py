"""The session bus at start-up: one that takes the connection and never
answers is left out after its one second (one line on standard error, no
accessibility) and the window works; a live one, also behind an entry that
cannot connect, keeps accessibility; where the threads the toolkit needs
cannot be had (ulimit -u as an ordinary user) the start-up ends with a line
and status 1 rather than waiting for ever; a bus found through dbus-launch is
asked for once, and the toolkit is on the one judged."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite, target  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402
from xharness.users import ordinary_user  # noqa: E402
from panel_texts import STOP_TEXT  # noqa: E402


def left_out_line(address):
    return (f"tolmeran: the session bus ({address}) did not answer within 1 s: going on "
            "without it, and without accessibility\n").encode()


class SilentBus:
    """A socket that takes every connection and never says a word."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(16)
        self.taken = []
        self.address = f"unix:path={path}"
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.taken.append(connection)

    def close(self):
        self.server.close()
        for connection in self.taken:
            connection.close()


def stop_stubs(session):
    made = Stubs(session.runtime)
    made.add("systemctl", "exit 0\n")
    return made


class Silent(ProgramTest):
    """A silent bus wherever libdbus would find it: named alone, behind a
    tcp entry that cannot connect (libdbus goes on to the next entry), and
    as libdbus's own default where no address is set (the runtime folder's
    bus). Each is left out after its second, with or without accessibility
    asked for, and the window works."""

    def places(self, accessibility):
        runtime = self.session.path(f"silent-runtime-{accessibility}")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        return [("named", self.session.path(f"silent-bus-{accessibility}"), "unix:path={}"),
                ("behind a dead tcp entry", self.session.path(f"silent-bus-tcp-{accessibility}"),
                 "tcp:host=127.0.0.1,port=1;unix:path={}"),
                ("unset, at the runtime folder's bus", os.path.join(runtime, "bus"), None)]

    def test_window_and_buttons_work_without_the_bus(self):
        for accessibility in (True, False):
            for what, path, address in self.places(accessibility):
                with self.subTest(what, accessibility=accessibility):
                    self.run_silent(path, address, accessibility)

    def run_silent(self, path, address, accessibility):
        s = self.session
        bus = SilentBus(path)
        self.addCleanup(bus.close)
        made = Stubs(s.runtime)
        # What the start-up changed for Qt's sake stays the program's own.
        seen = os.path.join(made.dir, "seen")
        made.add("systemctl", 'for name in DBUS_SESSION_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON'
                 f'; do eval "echo $name=\\${{$name-unset}}"; done > {seen}\nexit 0\n')
        env = s.program_env([made.dir, "/usr/bin", "/bin"])
        if address is None:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env["XDG_RUNTIME_DIR"] = os.path.dirname(path)
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = address.format(path)
        if accessibility:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        name = f"silent-{os.path.basename(os.path.dirname(path))}-{os.path.basename(path)}"
        started = time.monotonic()
        program = s.launch(envp=[f"{k}={v}" for k, v in env.items()], name=name)
        self.addCleanup(program.kill)
        program.wait_window()
        self.log(f"{name}: window mapped after {time.monotonic() - started:.2f} s")
        judged = env.get("DBUS_SESSION_BUS_ADDRESS", bus.address)
        self.assertEqual(program.stderr(), left_out_line(judged))
        # Only the judge connected: the toolkit was kept off the bus.
        self.assertEqual(len(bus.taken), 1)

        program.click("stop")
        s.wait_for(lambda: made.lines() == ["systemctl stop nginx"], "Stop's command")
        self.assertEqual(program.copied_output(), STOP_TEXT.encode())
        with open(seen) as f:
            self.assertEqual(f.read().split(), [
                f"DBUS_SESSION_BUS_ADDRESS={env.get('DBUS_SESSION_BUS_ADDRESS', 'unset')}",
                f"QT_LINUX_ACCESSIBILITY_ALWAYS_ON={'1' if accessibility else 'unset'}"])
        self.assertEqual(program.end_by(), 0)
        self.assertEqual(len(bus.taken), 1)


class Live(ProgramTest):
    accessibility = True

    def test_a_live_bus_keeps_accessibility(self):
        s = self.session
        cases = [("the session's bus", s.env["DBUS_SESSION_BUS_ADDRESS"]),
                 ("behind an entry that cannot connect",
                  f"unix:path={s.path('no-bus-here')};{s.env['DBUS_SESSION_BUS_ADDRESS']}")]
        for what, address in cases:
            with self.subTest(what):
                made = stop_stubs(s)
                program = s.launch(path_dirs=[made.dir, "/usr/bin", "/bin"],
                                   env={"DBUS_SESSION_BUS_ADDRESS": address},
                                   name=what.replace(" ", "-"))
                program.wait_window()
                s.click(s.find(program.pid, "push button", "Stop"))
                s.wait_for(lambda: s.panel_texts(program.pid) ==
                           ("Last Action: stop Server", STOP_TEXT), "Stop's texts over AT-SPI")
                self.assertEqual(program.end_by(), 0)
                self.assertEqual(program.stderr(), b"")


class Autolaunched(ProgramTest):
    """No address set and no bus in the runtime folder: libdbus asks
    dbus-launch, which finds or starts the X display's own bus. dbus-launch
    runs once, for the judge; the toolkit connects to the bus it found, and
    the commands still see no address, as the launcher set none."""

    def test_dbus_launch_runs_once_and_the_toolkit_is_on_its_bus(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to put a counting dbus-launch in its place")
        if not any(os.path.exists(p) for p in ("/etc/machine-id", "/var/lib/dbus/machine-id")):
            self.skipTest("dbus-launch needs a machine id")
        s = self.session
        # libdbus runs dbus-launch by its full path: a counting one is
        # mounted over it, for the program's mount namespace alone.
        real = s.path("real-dbus-launch")
        shutil.copy("/usr/bin/dbus-launch", real)
        runs = s.path("dbus-launch-runs")
        counting = s.path("dbus-launch")
        with open(counting, "w") as f:
            f.write(f'#!/bin/sh\n"{real}" "$@" > "{runs}.$$"\nstatus=$?\n'
                    f'cat "{runs}.$$"\necho "$$" >> "{runs}"\nexit $status\n')
        os.chmod(counting, 0o755)
        made = Stubs(s.runtime)
        seen = os.path.join(made.dir, "seen")
        made.add("systemctl", 'echo "DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS-unset}"'
                 f' > {seen}\nexit 0\n')
        env = s.program_env([made.dir, "/usr/bin", "/bin"])
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["XDG_RUNTIME_DIR"] = s.path("runtime-without-bus")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        wrapper = [shutil.which("unshare"), "--mount", "--", "/bin/sh", "-c",
                   'mount --bind "$0" /usr/bin/dbus-launch && exec "$@"', counting]
        program = s.launch(envp=[f"{k}={v}" for k, v in env.items()], wrapper=wrapper,
                           name="autolaunched")
        self.addCleanup(program.kill)
        program.wait_window()
        program.click("stop")
        s.wait_for(lambda: made.lines() == ["systemctl stop nginx"], "Stop's command")
        self.assertEqual(program.copied_output(), STOP_TEXT.encode())

        with open(runs) as f:
            launches = f.read().split()
        self.assertEqual(len(launches), 1, "dbus-launch runs")
        # Its answer: the address, a NUL, then the bus's pid and window.
        with open(f"{runs}.{launches[0]}", "rb") as f:
            address = f.read().split(b"\0")[0].decode()
        self.assertIn(program.pid, self.connected_pids(address))
        with open(seen) as f:
            self.assertEqual(f.read().split(), ["DBUS_SESSION_BUS_ADDRESS=unset"])
        self.assertEqual(program.end_by(), 0)
        self.assertEqual(program.stderr(), b"")

    @staticmethod
    def connected_pids(address):
        """The processes connected to the bus at `address`."""
        def call(method, *args):
            return subprocess.run(
                ["dbus-send", f"--bus={address}", "--print-reply=literal",
                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 f"org.freedesktop.DBus.{method}", *args], capture_output=True, text=True)
        pids = set()
        for name in call("ListNames").stdout.split():
            # The asking connection of the call before is gone by now.
            answer = call("GetConnectionUnixProcessID", f"string:{name}")
            if name.startswith(":") and answer.returncode == 0:
                pids.add(int(answer.stdout.split()[-1]))
        return pids


class ThreadLimit(ProgramTest):
    """RLIMIT_NPROC counts the tasks of the user. The program, its signal
    thread, its standard output's writer and the thread that bounds its
    start-up take four; the toolkit wants three more (its display's event
    reader, its D-Bus thread, its pool's worker), and would wait for ever
    for one it cannot have: with six tasks or fewer the start-up ends; with
    seven it goes on."""

    def test_too_few_threads_end_the_start_up(self):
        user, as_user = ordinary_user(self, "tolmeran-tl")
        if subprocess.run([*as_user, "test", "-x", target.BINARY]).returncode != 0:
            self.skipTest(f"{target.BINARY} cannot be run by another user")
        os.chown(self.session.runtime, user.pw_uid, user.pw_gid)
        cannot = (b"tolmeran: cannot start: the threads it needs cannot be had "
                  b"(pthread_create: resource temporarily unavailable)\n")
        # "disabled:" is refused at once; the toolkit still wants its thread.
        env = {"DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        for tasks in (2, 4, 6):
            with self.subTest(tasks=tasks):
                program = self.session.launch(
                    env=env, wrapper=["prlimit", f"--nproc={tasks}", "--", *as_user],
                    name=f"tasks-{tasks}")
                self.addCleanup(program.kill)
                self.assertEqual(program.process.wait(HANG), 1)
                self.session.unwatch(program)
                self.assertEqual(program.stderr(), cannot)
        # ThreadSanitizer's runtime has a thread of its own.
        enough = 7 + ("thread" in target.SANITIZED.split(","))
        with self.subTest(tasks=enough):
            program = self.session.launch(env=env,
                                          wrapper=["prlimit", f"--nproc={enough}", "--",
                                                   *as_user],
                                          name=f"tasks-{enough}")
            self.addCleanup(program.kill)
            program.wait_window()
            self.assertEqual(program.end_by(), 0)
            self.assertEqual(program.stderr(), b"")


if __name__ == "__main__":
    suite.main()
