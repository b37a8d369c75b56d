"""Children that start clean and end for sure.

default_signals() is a preexec_fn that gives a child what a plain exec from
a fresh login would: Python and a shell's `&` leave dispositions and masks
that survive exec. end_group() ends a child and everything in the session it
leads; end_program() ends a Popen of the program under test.

become_subreaper() makes this process the one anything orphaned below it is
reparented to, so sweep() can end what the children left behind. A Watcher
is a forked process that outlives this one: told every process group
started, it kills them all and removes a folder should this process die
without saying "done" (SIGKILL, a runner's timeout). A Guard does the same
for any one undo step (removing a user made for a test).
"""
import ctypes
import os
import shutil
import signal
import subprocess

from xharness import procfs
from xharness.timing import HANG

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)

# The signals a runner ends a test with; the watcher ignores them.
CAUGHT = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def default_signals(die_with_parent):
    """preexec_fn: default dispositions, an empty mask and, if asked,
    SIGTERM when this process dies."""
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


def end_group(proc, grace=3.0):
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


def end_program(proc):
    """Kills `proc` if it still runs, and closes its standard output pipe."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(HANG)
    if proc.stdout:
        proc.stdout.close()


def become_subreaper():
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def sweep():
    """Kills whatever was reparented to this process and reaps it."""
    for pid in procfs.descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Watcher:
    """A forked process that kills every process group it is told of and
    removes `folder` when this process ends without calling done()."""

    def __init__(self, folder):
        rfd, self._pipe = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self._pipe)
            self._watch(rfd, folder)
        os.close(rfd)

    def track(self, group):
        os.write(self._pipe, f"{group}\n".encode())

    def done(self):
        """This process cleans up itself: the watcher leaves everything be."""
        os.write(self._pipe, b"done\n")
        os.close(self._pipe)
        os.waitpid(self.pid, 0)

    @staticmethod
    def _watch(rfd, folder):
        try:
            # Out of the runner's process group, which `timeout` and shells kill.
            os.setsid()
            for sig in CAUGHT:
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
                shutil.rmtree(folder, ignore_errors=True)
        finally:
            os._exit(0)


class Guard:
    """A forked process that calls `undo()` should this process end before
    done() is called: for what must not outlive a killed run."""

    def __init__(self, undo):
        rfd, self._pipe = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self._pipe)
            try:
                os.setsid()
                for sig in CAUGHT:
                    signal.signal(sig, signal.SIG_IGN)
                told = b""
                while chunk := os.read(rfd, 64):
                    told += chunk
                if told != b"done":
                    undo()
            finally:
                os._exit(0)
        os.close(rfd)

    def done(self):
        os.write(self._pipe, b"done")
        os.close(self._pipe)
        os.waitpid(self.pid, 0)
