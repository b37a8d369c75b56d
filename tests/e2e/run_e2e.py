"""Boots a throw-away systemd container (container.py) and runs cases.py
inside it.

The program, the cases and the example polkit rule and sudoers entry are
used from copies in the container, where the ordinary users of the cases can
reach them wherever the checkout lives.

Usage (as root): /usr/bin/python3 run_e2e.py BINARY
Exits 77 (CTest's "skipped") with the reason when the machine cannot run it.
"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xharness import suite  # noqa: E402
import container as box  # noqa: E402

CASES_SECONDS = 480
INSIDE = "/opt/tolmeran-e2e"
POLKITD = "/usr/lib/polkit-1/polkitd"
EXAMPLES = os.path.join(HERE, "..", "..", "packaging", "examples")


def log(text):
    print(f"e2e: {text}", flush=True)


def prerequisites(binary):
    box.prerequisites()
    for tool in ("curl", "sudo", "visudo", "killall", "pkcheck"):
        if not shutil.which(tool):
            box.skip(f"{tool} is not installed")
    if not os.path.exists(POLKITD):
        box.skip("Debian's polkitd package is not installed")
    if not (os.path.exists("/usr/sbin/nginx") and
            os.path.exists("/lib/systemd/system/nginx.service")):
        box.skip("Debian's nginx package is not installed")
    missing = suite.missing_tools()
    if missing:
        box.skip("this machine lacks " + ", ".join(missing))
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"e2e: no program at {binary}")


def host_nginx():
    """nginx processes of the host's own PID namespace."""
    ours = box.pid_namespace("self")
    found = set()
    for pid in box.pids_in(ours):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "nginx":
                    found.add(pid)
        except OSError:
            pass
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: run_e2e.py BINARY")
    binary = os.path.realpath(sys.argv[1])
    prerequisites(binary)

    # The host's /tmp must come through untouched, and nginx must never run
    # on the host.
    canary = tempfile.NamedTemporaryFile(prefix="tolmeran-e2e-canary-", dir="/tmp")
    nginx_before = host_nginx()

    def boot_and_run_cases(container):
        started = time.monotonic()
        container.boot(canary.name, {f"{INSIDE}/bin/tolmeran": binary,
                                     f"{INSIDE}/e2e": HERE,
                                     f"{INSIDE}/examples": EXAMPLES,
                                     f"{INSIDE}/tools": os.path.join(HERE, "..", "tools")})
        log(f"container running after {time.monotonic() - started:.1f} s "
            f"(init is pid {container.leader})")
        return container.enter(
            ["/usr/bin/python3", f"{INSIDE}/e2e/cases.py", f"{INSIDE}/bin/tolmeran"],
            timeout=CASES_SECONDS).returncode

    def nginx_on_the_host():
        extra = host_nginx() - nginx_before
        return [f"nginx runs on the host: {sorted(extra)}"] if extra else []

    status = box.run_guarded(canary, boot_and_run_cases, nginx_on_the_host)
    sys.exit(status)


if __name__ == "__main__":
    main()
