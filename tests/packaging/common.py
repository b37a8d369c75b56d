"""Helpers shared by the package checks: failure bookkeeping, running tools,
and clean-up that also happens when the check is interrupted."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

_failures = []


def fail(message):
    _failures.append(message)
    print(f"FAIL: {message}", flush=True)


def check(condition, message):
    if not condition:
        fail(message)
    return condition


def finish(name):
    """Prints the verdict and returns the exit status for the test."""
    if _failures:
        print(f"{name}: {len(_failures)} check(s) failed", flush=True)
        return 1
    print(f"{name}: all checks passed", flush=True)
    return 0


def run(cmd, **kwargs):
    """Runs a tool to completion, echoing the command line for the log."""
    print("+ " + " ".join(str(c) for c in cmd), flush=True)
    kwargs.setdefault("timeout", 300)
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        fail("missing tools (run scripts/install-deps.sh test): "
             + " ".join(missing))
    return not missing


def interruptible():
    """Turns SIGTERM and SIGHUP into SystemExit so that `finally` blocks
    clean up when ctest or a user stops the check."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)


class Scratch:
    """A temporary folder removed on exit, however the block ends."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="tolmeran-pkg-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def child_setup():
    """Runs in each child before exec: default dispositions for the signals
    the checks send (a shell's `&` leaves SIGINT ignored), and a kill when
    this script dies, even by SIGKILL."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def stop_process(proc, sig=signal.SIGKILL):
    if proc is not None and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_desktop_entry(path):
    """Key/value pairs of the [Desktop Entry] group (untranslated keys)."""
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
            elif group == "Desktop Entry" and "=" in line \
                    and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def exec_program(entry):
    """The program an Exec line starts, field codes and arguments aside."""
    return re.split(r"\s+", entry.get("Exec", ""))[0]


def fail_output(result):
    """Shows a failed tool's output in the log."""
    for stream in (result.stdout, result.stderr):
        if stream and stream.strip():
            print(stream.rstrip(), flush=True)
    sys.stdout.flush()
