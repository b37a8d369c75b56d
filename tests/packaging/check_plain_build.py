#!/usr/bin/python3
"""Builds the program as a distribution does: a fresh build folder with
BUILD_TESTING off and a packager's own compiler flags, one of which warns
about the project's code where our own flags do not. The flags must reach
every compile, warnings must not stop the build, and only the program is
configured and built. `cmake --install` with DESTDIR must then give the same
files as the .deb made from that build, less Debian's own files."""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (DEBIAN_FILES, Scratch, check, fail_output,  # noqa: E402
                    files_under, finish, interruptible, require_tools, run)

NAME = "package plain build"
# -Wextra-semi is not among the project's warnings; the marker define shows
# that the environment's flags, not a default, reached the compiler.
PACKAGER_CXXFLAGS = "-O2 -Wextra-semi -DTOLMERAN_PACKAGER_FLAGS"
PACKAGER_LDFLAGS = "-Wl,-z,now"
BUILD_SECONDS = 1200


def configure_and_build(cmake, source, build):
    env = dict(os.environ, CXXFLAGS=PACKAGER_CXXFLAGS, LDFLAGS=PACKAGER_LDFLAGS)
    for key in ("CFLAGS", "CPPFLAGS"):
        env.pop(key, None)
    steps = [
        [cmake, "-S", source, "-B", build, "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=None", "-DBUILD_TESTING=OFF"],
        [cmake, "--build", build, "-j", "4"],
    ]
    for step in steps:
        result = run(step, env=env, timeout=BUILD_SECONDS)
        if not check(result.returncode == 0, f"{' '.join(step[:2])} fails"):
            fail_output(result)
            return False
    return True


def is_program(path):
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def check_configuration(build):
    with open(os.path.join(build, "build.ninja"), encoding="utf-8") as f:
        ninja = f.read()
    compiles = re.findall(r"^\s*FLAGS = (.*)$", ninja, re.M)
    check(compiles and all(PACKAGER_CXXFLAGS in line for line in compiles),
          "the packager's CXXFLAGS do not reach every compile")
    check(all("-Werror" not in line for line in compiles),
          "a packager's build turns warnings into errors")
    program = re.search(r"^build tolmeran: .*\n((?:  .*\n)*)", ninja, re.M)
    links = re.findall(r"^\s*LINK_FLAGS = (.*)$", program.group(1) if program else "", re.M)
    check(any(PACKAGER_LDFLAGS in line for line in links),
          "the packager's LDFLAGS do not reach the program's link")
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()
    check("Qt6Test_DIR" not in cache, "configuring without tests still looks for Qt6 Test")
    executables = sorted(os.path.relpath(path, build)
                         for path in glob.glob(os.path.join(build, "**", "*"), recursive=True)
                         if "/CMakeFiles/" not in path and is_program(path))
    check(executables == ["tolmeran"],
          f"a build without tests makes {executables}, not the program alone")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    interruptible()

    if not require_tools("ninja", "dpkg-deb", "dpkg-shlibdeps"):
        return finish(NAME)
    with Scratch() as scratch:
        build = os.path.join(scratch, "build")
        if not configure_and_build(args.cmake, args.source, build):
            return finish(NAME)
        check_configuration(build)

        root = os.path.join(scratch, "root")
        result = run([args.cmake, "--install", build, "--prefix", "/usr"],
                     env=dict(os.environ, DESTDIR=root))
        if not check(result.returncode == 0, "cmake --install fails"):
            fail_output(result)
            return finish(NAME)
        out = os.path.join(scratch, "out")
        result = run([args.cpack, "-G", "DEB", "-B", out], cwd=build, timeout=600)
        debs = glob.glob(os.path.join(out, "*.deb"))
        if not check(result.returncode == 0 and len(debs) == 1, "cpack -G DEB fails"):
            fail_output(result)
            return finish(NAME)
        unpacked = os.path.join(scratch, "unpacked")
        run(["dpkg-deb", "-x", debs[0], unpacked])
        installed = files_under(root)
        packaged = files_under(unpacked) - set(DEBIAN_FILES)
        check(installed == packaged,
              f"the plain install lacks {sorted(packaged - installed)} "
              f"and has beyond the package {sorted(installed - packaged)}")
        print(f"{len(installed)} files installed, the same as packaged")
    return finish(NAME)


if __name__ == "__main__":
    sys.exit(main())
