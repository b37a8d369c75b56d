#!/usr/bin/python3
"""Installs the Debian package for real with apt-get, in the throw-away
container of the end-to-end suite (so nothing lands on the host), and runs
apt_inside.py there: program on PATH, manual, menu launch, purge.

What the install and purge changed is read from the container's own writes,
the overlay's upper layer, never from the live host underneath: a file that
appears on the host meanwhile (another test's keymap in /var/lib/xkb, a
package the owner installs) does not count, and one appears below /var/lib
during every run to show it. A file the purge leaves, or one it removes,
fails the check: once the verdict is in, a file left behind and one removed
on purpose must both be reported.

Usage (as root): /usr/bin/python3 check_apt_install.py --build BUILD [--cpack CPACK]
Exits 77 (CTest's "skipped") with the reason when the machine cannot run it.
"""
import argparse
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import container as box  # noqa: E402
from xharness import suite  # noqa: E402
from common import Scratch  # noqa: E402

INSIDE = "/opt/tolmeran-pkg"
INSIDE_SECONDS = 900
# Where a package leaves files. Left out: what apt and dpkg keep about
# packages (checked through dpkg itself), the caches the triggers rebuild,
# the state of services the session and apt's hooks wake (logind,
# PackageKit), and our own copies.
TREES = ["/usr", "/etc", "/opt", "/var/lib", "/var/cache"]
STATE = ("/var/lib/dpkg", "/var/lib/apt", "/var/cache/apt", "/var/cache/debconf",
         "/var/cache/man", "/var/cache/ldconfig", "/var/lib/systemd", "/var/lib/PackageKit",
         INSIDE)
# Changes made on purpose once the verdict is in, each of which the verdict
# must then report: (what, command in the container, (added, removed)).
PLANTED = [
    ("a file left behind", ["install", "-D", "-m", "0644", "/dev/null",
                            "/usr/share/tolmeran-left-behind/file"],
     (["/usr/share/tolmeran-left-behind", "/usr/share/tolmeran-left-behind/file"], [])),
    ("a file removed", ["rm", "/etc/debian_version"], ([], ["/etc/debian_version"])),
]


def written(upper):
    """The container's own writes below TREES: path -> whether it is a
    whiteout (a removal)."""
    found = {}
    for tree in TREES:
        for folder, dirs, names in os.walk(upper + tree):
            inside = folder[len(upper):]
            dirs[:] = [d for d in dirs if os.path.join(inside, d) not in STATE]
            for name in dirs + names:
                info = os.lstat(os.path.join(folder, name))
                found[os.path.join(inside, name)] = stat.S_ISCHR(info.st_mode) and \
                    info.st_rdev == 0
    return found


def changes(before, after):
    """(added, removed) between two lists of the container's writes. A
    written path that the host has too is a file rewritten in place (a
    trigger's cache), not an addition."""
    added = sorted(p for p, whiteout in after.items()
                   if not whiteout and p not in before and not os.path.lexists(p))
    removed = sorted(p for p, whiteout in after.items() if whiteout and not before.get(p))
    return added, removed


def check_changes(before, after):
    added, removed = changes(before, after)
    if added or removed:
        print(f"install and purge leave changes:\n  added {added}\n  removed {removed}",
              flush=True)
        return 1
    print("install and purge leave no change", flush=True)
    return 0


def check_planted(container, before):
    """The verdict reports what is left behind or removed on purpose."""
    failed = 0
    for what, argv, wanted in PLANTED:
        container.enter(argv, timeout=60)
        found = changes(before, written(container.upper))
        for got, expected, kind in zip(found, wanted, ("added", "removed")):
            if not set(expected) <= set(got):
                print(f"FAIL: {what} is not reported as {kind}: {got}", flush=True)
                failed = 1
        print(f"{what} on purpose: reported as added {found[0]}, removed {found[1]}", flush=True)
    return failed


def build_package(build, cpack, out):
    done = subprocess.run([cpack, "-G", "DEB", "-B", out], cwd=build, capture_output=True,
                          text=True, timeout=600)
    debs = glob.glob(os.path.join(out, "*.deb"))
    if done.returncode != 0 or len(debs) != 1:
        print(done.stdout + done.stderr + "cpack -G DEB fails", flush=True)
        raise SystemExit(1)
    return debs[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()

    box.prerequisites()
    for tool in ("apt-get", "gtk-launch", "man", "xdotool"):
        if not shutil.which(tool):
            box.skip(f"{tool} is not installed (scripts/install-deps.sh test installs it)")
    missing = suite.missing_tools()
    if missing:
        box.skip("this machine lacks " + ", ".join(missing))

    canary = tempfile.NamedTemporaryFile(prefix="tolmeran-pkg-canary-", dir="/tmp")
    def install_and_check(container, scratch):
        deb = build_package(args.build, args.cpack, scratch)
        name = os.path.basename(deb)
        container.boot(canary.name, {f"{INSIDE}/{name}": deb,
                                     f"{INSIDE}/packaging": HERE,
                                     f"{INSIDE}/tools": os.path.join(HERE, "..", "tools")})
        inside = ["/usr/bin/python3", f"{INSIDE}/packaging/apt_inside.py"]
        if container.enter(inside + ["prepare"]).returncode != 0:
            return 1
        before = written(container.upper)
        # The host changes underneath while the package comes and goes.
        with Scratch(parent="/var/lib") as host_change:
            with open(os.path.join(host_change, "written-meanwhile"), "w") as f:
                f.write("the host's own\n")
            status = container.enter(inside + [f"{INSIDE}/{name}"],
                                     timeout=INSIDE_SECONDS).returncode
            after = written(container.upper)
        status |= check_changes(before, after)
        return status | check_planted(container, after)

    with Scratch() as scratch:
        status = box.run_guarded(canary, lambda container: install_and_check(container, scratch))
    sys.exit(status)


if __name__ == "__main__":
    main()
