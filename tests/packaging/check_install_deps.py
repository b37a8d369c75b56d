#!/usr/bin/python3
"""Runs scripts/install-deps.sh against stand-ins for apt-get and dpkg-query,
as root inside a private mount namespace whose /usr/sbin is a fresh tmpfs, so
the host's packages and its policy-rc.d are never touched. The policy-rc.d
that keeps services from starting must be in place exactly while packages
that start a service install, and be gone however the script ends: by
itself, or by Ctrl-C, SIGTERM or a hang-up in the middle of that apt step.
A policy-rc.d the script did not make stays as it was. Needs root (for the
namespace); skipped otherwise."""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Scratch, check, child_setup, finish, run  # noqa: E402

NAME = "package install-deps"
SKIP = 77
POLICY = "/usr/sbin/policy-rc.d"
SERVICES = {"nginx", "polkitd"}
HANG_SECONDS = 30

# apt-get's stand-in: logs each install with whether a policy-rc.d is in
# place, and hangs in the step that installs $HANG_ON until it is signalled.
APT_GET = """#!/bin/sh
[ "$1" = install ] || exit 0
if [ -e /usr/sbin/policy-rc.d ]; then state=policy; else state=none; fi
echo "$state $*" >> "$APT_LOG"
case " $* " in
  *" $HANG_ON "*) : > "$APT_LOG.hung"; exec sleep 600 ;;
esac
"""
# Nothing is installed, so the script wants every package of its set.
DPKG_QUERY = "#!/bin/sh\nexit 1\n"
OTHERS_POLICY = "#!/bin/sh\n# the administrator's own\nexit 101\n"

# name, set, signal sent to the script's process group in the service step
# (None: let it finish), whether a policy-rc.d is there before.
CASES = [
    ("finishes", "test", None, False),
    ("Ctrl-C", "test", signal.SIGINT, False),
    ("SIGTERM", "test", signal.SIGTERM, False),
    ("hang-up", "test", signal.SIGHUP, False),
    ("Ctrl-C, another's policy", "test", signal.SIGINT, True),
    ("finishes, another's policy", "test", None, True),
]
# Sets that must not pull in the test stack, and a package of it.
LEAN_SETS = [("build", "clang-format"), ("package", "xvfb"), ("build", "nginx")]


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def stubs(scratch):
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir)
    write(os.path.join(bin_dir, "apt-get"), APT_GET, 0o755)
    write(os.path.join(bin_dir, "dpkg-query"), DPKG_QUERY, 0o755)
    return bin_dir


def installs(log):
    """[(policy in place, set of packages)] per apt-get install call."""
    if not os.path.exists(log):
        return []
    calls = []
    with open(log) as f:
        for line in f:
            state, _install, *words = line.split()
            calls.append((state == "policy", {w for w in words if not w.startswith("-")}))
    return calls


def start(script, which, bin_dir, log, hang_on):
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
               APT_LOG=log, HANG_ON=hang_on)
    return subprocess.Popen(["sh", script, which], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=child_setup())


def run_case(script, scratch, number, case):
    name, which, sig, others = case
    if os.path.exists(POLICY):
        os.remove(POLICY)
    if others:
        write(POLICY, OTHERS_POLICY, 0o755)
    bin_dir = os.path.join(scratch, "bin")
    log = os.path.join(scratch, f"apt-{number}.log")
    proc = start(script, which, bin_dir, log, "nginx" if sig else "-none-")
    try:
        if sig is not None:
            deadline = time.monotonic() + HANG_SECONDS
            while not os.path.exists(log + ".hung") and proc.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            if not check(os.path.exists(log + ".hung"),
                         f"{name}: the script never reached its service step"):
                return
            os.killpg(proc.pid, sig)
        proc.wait(timeout=HANG_SECONDS)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    status = proc.returncode
    if sig is None:
        check(status == 0, f"{name}: the script ends with {status}")
    else:
        check(status != 0, f"{name}: the script ends with 0 after {sig.name}")

    calls = installs(log)
    for policy, packages in calls:
        starts_service = bool(packages & SERVICES)
        check(packages and (packages <= SERVICES or not starts_service),
              f"{name}: one apt step installs services with other packages: {sorted(packages)}")
        check(policy == (starts_service or others),
              f"{name}: policy-rc.d {'in place' if policy else 'missing'} while "
              f"installing {sorted(packages)}")
    check(any(p & SERVICES for _, p in calls), f"{name}: no step installed a service")
    if others:
        content = open(POLICY).read() if os.path.exists(POLICY) else None
        check(content == OTHERS_POLICY, f"{name}: another's policy-rc.d was changed or removed")
    else:
        check(not os.path.exists(POLICY), f"{name}: the script left its policy-rc.d behind")
    print(f"{name}: status {status}, {len(calls)} install step(s)", flush=True)


def check_lean_sets(script, scratch):
    bin_dir = os.path.join(scratch, "bin")
    for which, unwanted in LEAN_SETS:
        log = os.path.join(scratch, f"lean-{which}-{unwanted}.log")
        proc = start(script, which, bin_dir, log, "-none-")
        proc.wait(timeout=HANG_SECONDS)
        asked = set().union(*(p for _, p in installs(log)))
        check(proc.returncode == 0 and asked, f"set {which}: the script fails or installs nothing")
        check(unwanted not in asked, f"set {which} installs {unwanted}")


def inside(script):
    """Runs in the private namespace, as root."""
    result = run(["mount", "-t", "tmpfs", "tolmeran-sbin", "/usr/sbin"])
    if not check(result.returncode == 0, f"cannot mount a tmpfs on /usr/sbin: {result.stderr}"):
        return finish(NAME)
    with Scratch() as scratch:
        stubs(scratch)
        for number, case in enumerate(CASES):
            run_case(script, scratch, number, case)
        check_lean_sets(script, scratch)
    return finish(NAME)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        return inside(os.path.abspath(args.script))
    if os.geteuid() != 0:
        print("SKIPPED: needs root for a private mount namespace")
        return SKIP
    result = subprocess.run(["unshare", "--mount", "--propagation", "private",
                             sys.executable, os.path.abspath(__file__), "--inside",
                             "--script", args.script], preexec_fn=child_setup())
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
