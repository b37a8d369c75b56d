"""An ordinary user of this run's own, for limits that root passes by
(RLIMIT_NPROC): ordinary_user() adds it, and removes it when the test ends,
also when the run is killed (a processes.Guard), after ending whatever
still runs as it.
"""
import contextlib
import os
import pwd
import signal
import subprocess
import time

from xharness.processes import Guard
from xharness.run import run_name


def _owner(pid):
    try:
        return os.stat(f"/proc/{pid}").st_uid
    except FileNotFoundError:
        return None


def _remove(name, uid):
    for _ in range(50):
        for pid in [int(p) for p in os.listdir("/proc") if p.isdigit() and _owner(p) == uid]:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if subprocess.run(["userdel", name], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)


def ordinary_user(test, prefix):
    """Adds a system user named `prefix`-RUN_ID for `test` (a TestCase,
    skipped where this is not root) and returns (its pwd entry, the
    setpriv command line that runs a command as it)."""
    if os.geteuid() != 0:
        test.skipTest("needs root to add a user")
    name = run_name(prefix)
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    name], check=True, capture_output=True)
    entry = pwd.getpwnam(name)
    guard = Guard(lambda: _remove(name, entry.pw_uid))
    test.addCleanup(guard.done)
    test.addCleanup(_remove, name, entry.pw_uid)
    return entry, ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                   "--clear-groups", "--"]
