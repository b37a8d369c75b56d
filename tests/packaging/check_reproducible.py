#!/usr/bin/python3
"""Builds the Debian package twice, the way `make package` does, from two
clones of the checkout's commit (uncommitted changes are not in them; CI
builds a fresh clone anyway) in folders of different names and depths, one
after the other, the second with every source file touched to another time
and a strict umask. The two .deb files must be identical byte for byte; the
archive members carry the commit's time and root's ownership, and the
binary names neither folder. Without git the time comes from the changelog."""

import argparse
import contextlib
import glob
import hashlib
import io
import os
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (Scratch, check, fail_output, finish,  # noqa: E402
                    interruptible, require_tools, run)

NAME = "package reproducible"
SKIP = 77
# An old time, far from both the commit's and the build's.
OTHER_TIME = 981173105
BUILD_SECONDS = 1200


def clone(source, dest):
    result = run(["git", "clone", "--quiet", "--no-hardlinks", source, dest])
    if not check(result.returncode == 0, f"git clone into {dest} fails"):
        fail_output(result)
        return False
    return True


def touch_all(tree, when):
    for folder, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in dirs + files:
            os.utime(os.path.join(folder, name), (when, when), follow_symlinks=False)


def build_package(tree, build):
    """`make package` in `tree`, building in `build`; returns the .deb's path."""
    result = run(["make", "-C", tree, "package", f"PACKAGE_BUILD={build}"], env=clean_env(),
                 timeout=BUILD_SECONDS)
    debs = glob.glob(os.path.join(tree, build, "*.deb"))
    if not check(result.returncode == 0 and len(debs) == 1, f"make package in {tree} fails"):
        fail_output(result)
        return None
    return debs[0]


def clean_env():
    """The package's own default time, not one the caller chose."""
    return {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def members(deb, part):
    """(name, mtime, uid, gid, uname, gname, mode, is a folder) of the
    control or data archive's members, in archive order."""
    raw = subprocess.run(["dpkg-deb", f"--{part}-tarfile", deb], capture_output=True,
                         check=True, timeout=120).stdout
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        return [(m.name, m.mtime, m.uid, m.gid, m.uname, m.gname, oct(m.mode), m.isdir())
                for m in tar.getmembers()]


def check_members(deb, epoch, what):
    for part in ("ctrl", "fsys"):
        for name, mtime, uid, gid, uname, gname, mode, folder in members(deb, part):
            check(mtime == epoch, f"{what}: {name} is stamped {mtime}, not {epoch}")
            check((uid, gid, uname, gname) == (0, 0, "root", "root"),
                  f"{what}: {name} belongs to {uname}:{gname} ({uid}:{gid})")
            check(not folder or mode == oct(0o755),
                  f"{what}: folder {name} has mode {mode}, not 0o755")


def explain_difference(first, second):
    for part in ("ctrl", "fsys"):
        a, b = members(first, part), members(second, part)
        for x, y in zip(a, b):
            if x != y:
                print(f"  {part} member differs: {x} / {y}")
        if len(a) != len(b):
            print(f"  {part}: {len(a)} members against {len(b)}")
    a, b = (run(["dpkg-deb", "-c", d]).stdout for d in (first, second))
    if a == b:
        print("  same listing: a file's content differs (the binary, most likely)")


def check_no_folder(binary, tree):
    """The folder of the sources, and so of the build inside it, may not be
    in the binary, debug info included."""
    with open(binary, "rb") as f:
        check(tree.encode() not in f.read(), f"{binary} contains the path {tree}")
    debug = run(["readelf", "--debug-dump=info,line", binary]).stdout
    check(tree not in debug, f"{binary}'s debug info names {tree}")


@contextlib.contextmanager
def strict_umask():
    old = os.umask(0o077)
    try:
        yield
    finally:
        os.umask(old)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    interruptible()

    if not os.path.exists(os.path.join(args.source, ".git")):
        print(f"SKIPPED: {args.source} is not a git checkout; the test builds clones of its commit")
        return SKIP
    if not require_tools("git", "make", "cmake", "cpack", "dpkg-deb", "dpkg-parsechangelog",
                         "readelf"):
        return finish(NAME)
    epoch = int(run(["git", "-C", args.source, "log", "-1", "--format=%ct"]).stdout)
    with Scratch() as scratch:
        first_tree = os.path.join(scratch, "one")
        second_tree = os.path.join(scratch, "elsewhere", "deeper", "two")
        if not (clone(args.source, first_tree) and clone(args.source, second_tree)):
            return finish(NAME)
        touch_all(second_tree, OTHER_TIME)
        first = build_package(first_tree, "build")
        with strict_umask():
            second = build_package(second_tree, "build-other")
        if first is None or second is None:
            return finish(NAME)

        sums = sha256(first), sha256(second)
        print(f"sha256 {sums[0]}  {first}\nsha256 {sums[1]}  {second}")
        if not check(sums[0] == sums[1], "the two builds give different packages"):
            explain_difference(first, second)
        check_members(first, epoch, "the package")
        for tree, build in ((first_tree, "build"), (second_tree, "build-other")):
            check_no_folder(os.path.join(tree, build, "tolmeran"), tree)

        # A tree without git, as a source tarball unpacks, takes the
        # changelog's time; cpack run by hand under a strict umask still
        # makes folders everyone can enter.
        os.rename(os.path.join(second_tree, ".git"), os.path.join(scratch, "git-aside"))
        changelog = int(run(["dpkg-parsechangelog", "-l",
                             os.path.join(second_tree, "packaging", "changelog"),
                             "-S", "Timestamp"]).stdout)
        out = os.path.join(scratch, "out-nogit")
        with strict_umask():
            result = run(["cpack", "-G", "DEB", "-B", out],
                         cwd=os.path.join(second_tree, "build-other"), env=clean_env(), timeout=600)
        debs = glob.glob(os.path.join(out, "*.deb"))
        if check(result.returncode == 0 and len(debs) == 1, "cpack in a tree without git fails"):
            check_members(debs[0], changelog, "the package of a tree without git")
        else:
            fail_output(result)
    return finish(NAME)


if __name__ == "__main__":
    sys.exit(main())
