#!/usr/bin/python3
"""Runs scripts/install-deps.sh as root inside a private mount namespace whose
/usr/sbin and /etc are overlays with a tmpfs on top, so the host's packages,
its policy-rc.d and its boot links are never touched.

Against stand-ins for apt-get and dpkg-query: the policy-rc.d that keeps
services from starting must be in place exactly while packages that start a
service install, and be gone however the script ends: by itself, or by
Ctrl-C, SIGTERM or a hang-up in the middle of that apt step. A policy-rc.d
the script did not make stays as it was. What that step enables at boot
(systemd's wants link and SysV start links, as nginx's package makes them)
is disabled again, by the real systemctl; what was enabled before stays.

Against the real apt-get, on a package state of its own (APT_CONFIG) with a
local archive and a stand-in for dpkg: the script waits while another
process holds apt's or dpkg's lock as apt holds it (an fcntl lock), says so
in one line, and succeeds once the lock is free; two set-ups started side by
side both succeed, one after the other. Needs root (for the namespace);
skipped otherwise."""

import argparse
import hashlib
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Scratch, check, child_setup, finish, run, stop_process  # noqa: E402

NAME = "package install-deps"
SKIP = 77
POLICY = "/usr/sbin/policy-rc.d"
SERVICES = {"nginx", "polkitd", "dbus"}
HANG_SECONDS = 30
LOCK_TIMEOUT = "DPkg::Lock::Timeout="

# apt-get's stand-in: logs every call with whether a policy-rc.d is in
# place, enables a service at boot in the step that installs nginx (as
# nginx's package does), and hangs in the step that installs $HANG_ON until
# it is signalled.
APT_GET = """#!/bin/sh
if [ -e /usr/sbin/policy-rc.d ]; then state=policy; else state=none; fi
echo "$state $*" >> "$APT_LOG"
case " $* " in
  *" install "*) ;;
  *) exit 0 ;;
esac
case " $* " in
  *" nginx "*)
    ln -s ../tolmeran-fake.service /etc/systemd/system/multi-user.target.wants/
    for level in 2 3 4 5; do ln -s ../init.d/tolmeran-fake /etc/rc$level.d/S01tolmeran-fake; done ;;
esac
case " $* " in
  *" $HANG_ON "*) : > "$APT_LOG.hung"; exec sleep 600 ;;
esac
"""
# Nothing is installed, so the script wants every package of its set; with
# $MISSING set, only those packages are missing.
DPKG_QUERY = """#!/bin/sh
[ -n "${MISSING+set}" ] || exit 1
for name; do :; done
case " $MISSING " in
  *" $name "*) exit 1 ;;
esac
echo "install ok installed"
"""
# A service as a package ships it, and one the machine's owner enabled.
FAKE_UNIT = "[Unit]\nDescription=stand-in\n[Service]\nExecStart=/bin/true\n" \
            "[Install]\nWantedBy=multi-user.target\n"
FAKE_INIT = """#!/bin/sh
### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: stand-in
### END INIT INFO
exit 0
"""
FRESH, OWNERS = "tolmeran-fake", "tolmeran-owners"
LEVELS = (2, 3, 4, 5)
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


def calls(log):
    """The argument lists of every apt-get call."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.split()[1:] for line in f]


def installs(log):
    """[(policy in place, set of packages)] per apt-get install call."""
    found = []
    if not os.path.exists(log):
        return found
    with open(log) as f:
        for line in f:
            state, *args = line.split()
            if "install" in args:
                words = args[args.index("install") + 1:]
                found.append((state == "policy", {w for w in words if not w.startswith("-")}))
    return found


def start(script, which, bin_dir, log, hang_on, env=None):
    env = dict(env or os.environ, APT_LOG=log, HANG_ON=hang_on)
    env["PATH"] = f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    return subprocess.Popen(["sh", script, which], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=child_setup())


def start_links(name):
    """The links that start `name` at boot: systemd's, then SysV's."""
    links = [f"/etc/systemd/system/multi-user.target.wants/{name}.service"]
    return links + [f"/etc/rc{level}.d/S01{name}" for level in LEVELS]


def is_enabled(name):
    return run(["systemctl", "is-enabled", name]).stdout.strip()


def fake_services():
    """Puts the two stand-in services' files into the private /etc; only the
    owner's is enabled. The fresh one gets its links in the apt step."""
    for name in (FRESH, OWNERS):
        write(f"/etc/systemd/system/{name}.service", FAKE_UNIT)
        write(f"/etc/init.d/{name}", FAKE_INIT.format(name=name), 0o755)
        for link in start_links(name):
            if os.path.lexists(link):
                os.remove(link)
    os.makedirs("/etc/systemd/system/multi-user.target.wants", exist_ok=True)
    os.symlink(f"../{OWNERS}.service", start_links(OWNERS)[0])
    for link in start_links(OWNERS)[1:]:
        os.symlink(f"../init.d/{OWNERS}", link)


def check_boot_links(name):
    """The service installed meanwhile starts at no boot; the owner's does."""
    check(is_enabled(FRESH) == "disabled",
          f"{name}: the service installed is {is_enabled(FRESH)!r} at boot")
    left = [link for link in start_links(FRESH) if os.path.lexists(link)]
    check(not left, f"{name}: start links left: {left}")
    check(is_enabled(OWNERS) == "enabled" and
          all(os.path.lexists(link) for link in start_links(OWNERS)),
          f"{name}: the owner's enabled service is {is_enabled(OWNERS)!r}")


def run_case(script, scratch, number, case):
    name, which, sig, others = case
    if os.path.exists(POLICY):
        os.remove(POLICY)
    if others:
        write(POLICY, OTHERS_POLICY, 0o755)
    fake_services()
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
    errors = proc.stderr.read()
    status = proc.returncode
    if sig is None:
        check(status == 0, f"{name}: the script ends with {status}: {errors}")
        check_boot_links(name)
    else:
        check(status != 0, f"{name}: the script ends with 0 after {sig.name}")

    untimed = [args for args in calls(log) if LOCK_TIMEOUT not in " ".join(args)]
    check(calls(log) and not untimed, f"{name}: apt-get calls that do not wait for the "
          f"package manager's lock: {untimed}")
    steps = installs(log)
    for policy, packages in steps:
        starts_service = bool(packages & SERVICES)
        check(packages and (packages <= SERVICES or not starts_service),
              f"{name}: one apt step installs services with other packages: {sorted(packages)}")
        check(policy == (starts_service or others),
              f"{name}: policy-rc.d {'in place' if policy else 'missing'} while "
              f"installing {sorted(packages)}")
    check(any(p & SERVICES for _, p in steps), f"{name}: no step installed a service")
    if others:
        content = open(POLICY).read() if os.path.exists(POLICY) else None
        check(content == OTHERS_POLICY, f"{name}: another's policy-rc.d was changed or removed")
    else:
        check(not os.path.exists(POLICY), f"{name}: the script left its policy-rc.d behind")
    print(f"{name}: status {status}, {len(steps)} install step(s)", flush=True)


def check_lean_sets(script, scratch):
    bin_dir = os.path.join(scratch, "bin")
    for which, unwanted in LEAN_SETS:
        log = os.path.join(scratch, f"lean-{which}-{unwanted}.log")
        proc = start(script, which, bin_dir, log, "-none-")
        proc.communicate(timeout=HANG_SECONDS)
        asked = set().union(*(p for _, p in installs(log)))
        check(proc.returncode == 0 and asked, f"set {which}: the script fails or installs nothing")
        check(unwanted not in asked, f"set {which} installs {unwanted}")


# The real apt-get on a package state of its own: a local archive with one
# package of the build set, and dpkg's stand-in, which logs when it unpacks
# (slowly, so that two set-ups overlap) and does nothing else.
APT_PACKAGE = "ninja-build"
APT_CONF = """Dir::State "{root}/state/";
Dir::State::status "{root}/dpkg/status";
Dir::Cache "{root}/cache/";
Dir::Etc "{root}/etc/";
Dir::Log "{root}/log/";
Dir::Bin::dpkg "{root}/dpkg-stand-in";
APT::Sandbox::User "root";
"""
DPKG = """#!/bin/sh
case " $* " in
  *" --unpack "*) echo "start $(date +%s.%N)" >> "$DPKG_LOG"; sleep 2
                  echo "end $(date +%s.%N)" >> "$DPKG_LOG" ;;
esac
exit 0
"""
# What holds a lock as apt does, until its standard input closes.
HOLDER = """import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.read()
"""
WAITING = "waiting for another package manager"
HOLD_SECONDS = 3


def apt_state(scratch):
    """A package state of its own for the real apt-get; returns its
    environment."""
    root = os.path.join(scratch, "apt")
    for folder in ("state/lists/partial", "dpkg", "cache/archives/partial", "etc/apt.conf.d",
                   "etc/sources.list.d", "etc/preferences.d", "log", "archive"):
        os.makedirs(os.path.join(root, folder))
    write(os.path.join(root, "dpkg/status"), "")
    write(os.path.join(root, "dpkg-stand-in"), DPKG, 0o755)
    deb = os.path.join(root, "archive", "package.deb")
    write(deb, "not a real package: dpkg's stand-in never reads it\n")
    with open(deb, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    write(os.path.join(root, "archive", "Packages"),
          f"Package: {APT_PACKAGE}\nVersion: 1.0\nArchitecture: all\n"
          f"Maintainer: nobody <nobody@invalid>\nFilename: ./package.deb\n"
          f"Size: {os.path.getsize(deb)}\nSHA256: {digest}\nDescription: stand-in\n\n")
    write(os.path.join(root, "etc", "sources.list"),
          f"deb [trusted=yes] file:{root}/archive ./\n")
    write(os.path.join(root, "apt.conf"), APT_CONF.format(root=root))
    env = dict(os.environ, APT_CONFIG=os.path.join(root, "apt.conf"),
               DPKG_LOG=os.path.join(root, "dpkg.log"), MISSING=APT_PACKAGE)
    return root, env


def unpacks(root):
    """(start, end) of each unpack dpkg's stand-in was asked for."""
    path = os.path.join(root, "dpkg.log")
    if not os.path.exists(path):
        return []
    times = [float(line.split()[1]) for line in open(path)]
    return list(zip(times[::2], times[1::2]))


def hold(path):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, preexec_fn=child_setup())
    if holder.stdout.readline().strip() != "held":
        holder.kill()
        raise AssertionError(f"cannot hold {path}")
    return holder


def check_waits_for_lock(script, scratch, bin_dir):
    """Another package manager holds a lock: the script says it waits,
    waits, and installs once the lock is free."""
    for lock in ("dpkg/lock-frontend", "state/lists/lock"):
        name = f"real apt-get, {lock} held"
        root, env = apt_state(os.path.join(scratch, lock.replace("/", "-")))
        holder = hold(os.path.join(root, lock))
        proc = start(script, "build", bin_dir, os.devnull, "-none-", env)
        try:
            first = proc.stderr.readline()
            check(WAITING in first and lock in first, f"{name}: the script's first words are "
                  f"{first!r}, not that it waits for {lock}")
            time.sleep(HOLD_SECONDS)
            check(proc.poll() is None and not unpacks(root),
                  f"{name}: the script went on while the lock was held")
        finally:
            holder.stdin.close()
            holder.wait()
        try:
            rest = proc.communicate(timeout=HANG_SECONDS)[1]
        finally:
            stop_process(proc)
        check(proc.returncode == 0, f"{name}: the script ends with {proc.returncode} once the "
              f"lock is free:\n{first}{rest}")
        check(WAITING not in rest, f"{name}: the script says more than once that it waits")
        check(len(unpacks(root)) == 1, f"{name}: {len(unpacks(root))} unpack(s), not one")
        print(f"{name}: said it waits, installed after the lock was freed", flush=True)


def check_side_by_side(script, scratch, bin_dir):
    """Two set-ups at once: both succeed, their dpkg runs one after the other."""
    root, env = apt_state(os.path.join(scratch, "side-by-side"))
    procs = [start(script, "build", bin_dir, os.devnull, "-none-", env) for _ in range(2)]
    outputs = []
    try:
        for proc in procs:
            outputs.append(proc.communicate(timeout=HANG_SECONDS)[1])
    finally:
        for proc in procs:
            stop_process(proc)
    for number, (proc, errors) in enumerate(zip(procs, outputs)):
        check(proc.returncode == 0, f"side by side: set-up {number} ends with "
              f"{proc.returncode}:\n{errors}")
    runs = sorted(unpacks(root))
    check(len(runs) == 2, f"side by side: {len(runs)} unpack(s), not two")
    check(all(end <= later for (_, end), (later, _) in zip(runs, runs[1:])),
          f"side by side: dpkg ran twice at once: {runs}")
    print(f"side by side: both succeeded; said it waits: "
          f"{[WAITING in errors for errors in outputs]}", flush=True)


def private_overlay(top, folder):
    """Covers `folder` with an overlay whose writes go to a tmpfs below `top`."""
    name = folder.strip("/").replace("/", "-")
    upper, work = os.path.join(top, name, "upper"), os.path.join(top, name, "work")
    os.makedirs(upper)
    os.makedirs(work)
    result = run(["mount", "-t", "overlay", "overlay", "-o",
                  f"lowerdir={folder},upperdir={upper},workdir={work}", folder])
    return check(result.returncode == 0, f"cannot cover {folder}: {result.stderr}")


def inside(script):
    """Runs in the private namespace, as root."""
    top = "/run/tolmeran-install-deps"
    os.makedirs(top, exist_ok=True)
    result = run(["mount", "-t", "tmpfs", "tolmeran-install-deps", top])
    if not check(result.returncode == 0, f"cannot mount a tmpfs: {result.stderr}"):
        return finish(NAME)
    if not (private_overlay(top, "/usr/sbin") and private_overlay(top, "/etc")):
        return finish(NAME)
    with Scratch() as scratch:
        bin_dir = stubs(scratch)
        for number, case in enumerate(CASES):
            run_case(script, scratch, number, case)
        check_lean_sets(script, scratch)
        # dpkg-query's stand-in alone: apt-get is the real one.
        real = os.path.join(scratch, "real-apt-bin")
        os.mkdir(real)
        os.symlink(os.path.join(bin_dir, "dpkg-query"), os.path.join(real, "dpkg-query"))
        check_waits_for_lock(script, scratch, real)
        check_side_by_side(script, scratch, real)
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
