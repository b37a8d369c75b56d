"""Faults of the process facility, made on the running program: descriptor
and process limits lowered from outside with prlimit, a command stopped and
continued. Each fault must give its failure text, and the next press must
work as usual."""
import contextlib
import os
import pwd
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs, suite, target  # noqa: E402
from xharness.processes import Guard  # noqa: E402
from xharness.run import run_name  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from panel_texts import STOP_TEXT  # noqa: E402

# Made for the process-limit case and removed after it, even when the run
# is killed; a name of this run's own, so that another can run beside it.
USER = run_name("tolmeran-rb")

# Reload's command writes one line and fails, so each run of it, and the
# failure text it met, can be read on standard output.
RELOAD_RAN = b"exit status 1\nreload ran\n\n"


def stubs(session):
    made = Stubs(session.runtime)
    made.add("systemctl", 'if [ "$1" = reload ]; then echo "reload ran" >&2; exit 1; fi\nexit 0\n')
    return made


def prlimit(pid, resource, soft, hard, as_user=()):
    # Without CAP_SYS_RESOURCE (containers drop it) only the owner may.
    subprocess.run([*as_user, "prlimit", f"--pid={pid}", f"--{resource}={soft}:{hard}"],
                   check=True)


def limit_of(pid, name):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith(name):
                soft, hard = line[len(name):].split()[:2]
                return soft, hard
    raise AssertionError(f"no {name} in limits")


def free_fd_numbers(pid):
    used = procfs.open_fds(pid)
    return [n for n in range(max(used) + 8) if n not in used]


def remove_user(uid):
    """Ends what is left running as the user made here (only this test runs
    anything as it), then removes the user."""
    for _ in range(50):
        left = [int(p) for p in os.listdir("/proc") if p.isdigit() and _owner(p) == uid]
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if subprocess.run(["userdel", USER], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)


def _owner(pid):
    try:
        return os.stat(f"/proc/{pid}").st_uid
    except FileNotFoundError:
        return None


class Faults(ProgramTest):
    def reload_prints(self, program, text):
        """Presses Reload and waits for `text` to follow what was printed."""
        before = program.stdout()
        program.click("reload")
        self.session.wait_for(lambda: len(program.stdout()) >= len(before) + len(text),
                   "Reload's lines on standard output")
        self.assertEqual(program.stdout()[len(before):], text)

    def test_descriptor_limit(self):
        # The open fails, and only it, because the soft RLIMIT_NOFILE is set
        # on the idle program to the lowest fd number it does not use: a new
        # descriptor must be numbered below the limit, and every number below
        # is taken. Allowing two more free numbers lets the two opens of
        # standard input and output through and stops at the pipe.
        made = Stubs(self.session.runtime)
        # The first Stop holds until released; Reload fails with a line.
        made.add("systemctl", 'if [ "$1" = stop ]; then\n' + made.hold() + 'fi\n'
                              'if [ "$1" = reload ]; then echo "reload ran" >&2; exit 1; fi\n')
        program = self.session.launch(path_dirs=[made.dir, "/usr/bin", "/bin"])
        program.wait_window()
        # Stop's text first: it is wider than the failure texts, so the window
        # need not grow under the limit. (Growing needs a new shared-memory
        # descriptor for the window's image, which the limit would deny.)
        program.click("stop")
        self.session.wait_for(lambda: made.lines() == ["systemctl stop nginx"], "the first Stop")
        # One copy of the output area too, held behind that Stop as the
        # copies under the limit may be, before any limit: UBSan's vptr check
        # probes memory through a pipe of its own when it meets a type, which
        # the limit would deny (a report, not our fault).
        self.assertEqual(program.copied_output(after_input=made.do_release), STOP_TEXT.encode())
        self.reload_prints(program, RELOAD_RAN)
        time.sleep(0.3)
        baseline = procfs.fd_kinds(procfs.open_fds(program.pid))
        soft, hard = limit_of(program.pid, "Max open files")

        cases = [  # (free numbers below the limit, button, expected failure text)
            (0, "reload", b"open /dev/null: too many open files\n\n"),
            (2, "reload", b"pipe2: too many open files\n\n"),
            (0, "stop", "open /dev/null: too many open files"),
            (2, "stop", "open /dev/null: too many open files"),
        ]
        for free, button, expected in cases:
            with self.subTest(free=free, button=button):
                if "undefined" in target.SANITIZED:
                    # Not only for new types: on two cores its cache missed
                    # for long-met ones too, and it reported a bad object;
                    # with two free, the command's own /dev/null takes them
                    # from it meanwhile.
                    self.skipTest("UBSan's vptr check needs a free descriptor for its memory "
                                  "probe at every miss of its type cache")
                prlimit(program.pid, "nofile", free_fd_numbers(program.pid)[free], hard)
                try:
                    if button == "reload":
                        self.reload_prints(program, expected)
                    else:
                        ran = len(made.lines())
                        program.click(button)
                        # The copy is held behind the action, so it reads its outcome.
                        self.assertEqual(program.copied_output(), expected.encode())
                        self.assertEqual(len(made.lines()), ran, "the command ran")
                finally:
                    prlimit(program.pid, "nofile", soft, hard)
                self.reload_prints(program, RELOAD_RAN)
                self.assertEqual(procfs.new_fds(baseline, procfs.fd_kinds(procfs.open_fds(program.pid))), [])
        program.click("stop")
        self.session.wait_for(lambda: made.lines()[-1:] == ["systemctl stop nginx"],
                              "Stop to run as usual")
        program.terminate()

    def test_process_limit(self):
        # Root passes RLIMIT_NPROC, so the program runs as a user of its own.
        # The limit is set to the number of tasks that user has, measured on
        # the idle program, so the next one, the command, cannot be made.
        if os.geteuid() != 0:
            self.skipTest("needs root to add a user")
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", USER], check=True, capture_output=True)
        owner = pwd.getpwnam(USER)
        # It ends the program too, if the test did not: userdel must not
        # find the user still busy.
        guard = Guard(lambda: remove_user(owner.pw_uid))
        self.addCleanup(guard.done)
        self.addCleanup(remove_user, owner.pw_uid)
        as_user = ["setpriv", f"--reuid={owner.pw_uid}", f"--regid={owner.pw_gid}",
                   "--clear-groups", "--"]
        if subprocess.run([*as_user, "test", "-x", target.BINARY]).returncode != 0:
            self.skipTest(f"{target.BINARY} cannot be run by another user")
        made = stubs(self.session)
        for path in (self.session.runtime, made.dir):
            os.chown(path, owner.pw_uid, owner.pw_gid)
        program = self.session.launch(path_dirs=[made.dir, "/usr/bin", "/bin"], wrapper=as_user)
        program.wait_window()
        self.reload_prints(program, RELOAD_RAN)
        time.sleep(0.3)

        def tasks_of_user():
            count = 0
            for name in os.listdir("/proc"):
                if name.isdigit():
                    try:
                        count += sum(1 for t in os.listdir(f"/proc/{name}/task")
                                     if os.stat(f"/proc/{name}/task/{t}").st_uid ==
                                     owner.pw_uid)
                    except FileNotFoundError:
                        pass
            return count

        soft, hard = limit_of(program.pid, "Max processes")
        prlimit(program.pid, "nproc", tasks_of_user(), hard, as_user)
        try:
            fullpath = os.path.join(made.dir, "systemctl").encode()
            self.reload_prints(
                program, b"fork/exec " + fullpath + b": resource temporarily unavailable\n\n")
        finally:
            prlimit(program.pid, "nproc", soft, hard, as_user)
        self.reload_prints(program, RELOAD_RAN)
        program.terminate()

    def test_stopped_command_is_waited_for_until_it_ends(self):
        s = self.session
        made = Stubs(s.runtime)
        made.add("systemctl", (
            'if [ "$1" = reload ]; then\n'
            + made.hold() +
            f'  echo ended >> {made.log}; echo "after the stop" >&2; exit 3\n'
            'fi\nexit 0\n'))
        program = s.launch(path_dirs=[made.dir, "/usr/bin", "/bin"])
        program.wait_window()
        program.click("reload")
        (command, _), = s.wait_for(made.calls, "Reload's command to start")
        command = int(command)
        os.kill(command, signal.SIGSTOP)
        s.wait_for(lambda: procfs.state(command) == "T", "the command to be stopped")
        made.do_release()
        program.click("quit")
        # Room for a program that took the stop for an end to show it.
        time.sleep(1)
        self.assertEqual(made.lines(), ["systemctl reload nginx"])
        self.assertEqual(program.stdout(), b"")
        os.kill(command, signal.SIGCONT)
        s.wait_for(lambda: made.lines() == ["systemctl reload nginx", "ended",
                                            "systemctl quit nginx"],
                   "the command to end and the held Quit to run")
        # The lines go out from a writer of their own, maybe after Quit ran.
        s.wait_for(lambda: len(program.stdout()) >= len(b"exit status 3\nafter the stop\n\n"),
                   "Reload's lines")
        self.assertEqual(program.stdout(), b"exit status 3\nafter the stop\n\n")
        self.assertEqual(procfs.zombies(program.pid), [])
        program.terminate()


if __name__ == "__main__":
    suite.main()
