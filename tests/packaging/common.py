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
import time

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
    kwargs.setdefault("preexec_fn", child_setup())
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
    """A temporary folder removed however the check ends: by the `with`
    block, or, if this script is killed outright, by a detached watchdog
    that removes it once the script's end of a pipe closes."""

    def __init__(self, parent=None):
        self.parent = parent

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="tolmeran-pkg-", dir=self.parent)
        read_end, self._alive = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(self._alive)
                os.setsid()
                # Detached twice, so that a kill of this script's process
                # tree does not reach it.
                if os.fork() == 0:
                    null = os.open(os.devnull, os.O_RDWR)
                    for fd in (0, 1, 2):
                        os.dup2(null, fd)
                    # Hold no pipe of ctest's open, or it waits for us.
                    os.closerange(3, read_end)
                    os.closerange(read_end + 1, 1 << 16)
                    os.read(read_end, 1)
                    # Tools the script ran may still be writing briefly.
                    for pause in (0.5, 2, 5):
                        time.sleep(pause)
                        shutil.rmtree(self.path, ignore_errors=True)
            finally:
                os._exit(0)
        os.close(read_end)
        os.waitpid(pid, 0)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._alive)
        return False


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def child_setup(death_signal=signal.SIGKILL):
    """Returns what runs in a child before exec: default dispositions for
    the signals the checks send (a shell's `&` leaves SIGINT ignored), and
    death_signal when this script dies, even by SIGKILL."""
    def setup():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_DFL)
        _libc.prctl(_PR_SET_PDEATHSIG, int(death_signal), 0, 0, 0)
    return setup


def stop_process(proc, sig=signal.SIGKILL):
    if proc is not None and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


ICON_SIZES = [48, 64, 128, 256]


def user_files(app_id):
    """What a plain install and the package give a user, under the /usr
    prefix: path -> whether it must be executable."""
    files = {
        "usr/bin/tolmeran": True,
        f"usr/share/applications/{app_id}.desktop": False,
        f"usr/share/metainfo/{app_id}.metainfo.xml": False,
        "usr/share/man/man1/tolmeran.1.gz": False,
        f"usr/share/icons/hicolor/scalable/apps/{app_id}.svg": False,
        "usr/share/doc/tolmeran/examples/50-tolmeran.rules": False,
        "usr/share/doc/tolmeran/examples/tolmeran.sudoers": False,
    }
    for size in ICON_SIZES:
        files[f"usr/share/icons/hicolor/{size}x{size}/apps/{app_id}.png"] = False
    return files


# The Debian package's own files, which a plain install has not.
DEBIAN_FILES = [
    "usr/share/doc/tolmeran/copyright",
    "usr/share/doc/tolmeran/changelog.gz",
    "usr/share/lintian/overrides/tolmeran",
]


def files_under(root):
    """Every file and symbolic link below root, relative, folders aside."""
    found = set()
    for folder, _dirs, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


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
