#!/usr/bin/python3
"""Installs the Debian package for real with apt-get, in the throw-away
container of the end-to-end suite (so nothing lands on the host), and runs
apt_inside.py there: program on PATH, manual, menu launch, purge.

Usage (as root): /usr/bin/python3 check_apt_install.py --build BUILD [--cpack CPACK]
Exits 77 (CTest's "skipped") with the reason when the machine cannot run it.
"""
import argparse
import glob
import os
import shutil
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
        return container.enter(["/usr/bin/python3", f"{INSIDE}/packaging/apt_inside.py",
                                f"{INSIDE}/{name}"], timeout=INSIDE_SECONDS).returncode

    with Scratch() as scratch:
        status = box.run_guarded(canary, lambda container: install_and_check(container, scratch))
    sys.exit(status)


if __name__ == "__main__":
    main()
