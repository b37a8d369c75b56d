#!/usr/bin/python3
"""`make build` and `make test` reuse a build folder only as they configure
it themselves. A folder configured otherwise (the README's recipe for other
distributions, warnings left as warnings, a packager's compiler flags, a
change by hand) is configured afresh: with the tests, the project's own
flags and nothing left over, so no stale test binary can run. A folder as
make left it is not configured again."""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Scratch, check, fail_output, finish, interruptible, run  # noqa: E402

NAME = "package make configure"
# What make's own configuration holds: cache entry -> value.
MAKES = {"BUILD_TESTING": "ON", "TOLMERAN_WERROR": "ON", "CMAKE_BUILD_TYPE": "RelWithDebInfo",
         "CMAKE_CXX_FLAGS": "", "CMAKE_EXE_LINKER_FLAGS": ""}
PACKAGER = {"CXXFLAGS": "-O1 -DTOLMERAN_PACKAGER", "LDFLAGS": "-Wl,-z,now"}

# name, steps before make configures the folder: ("cmake", arguments,
# environment) or ("make", environment); whether make must configure afresh.
CASES = [
    ("the recipe for other distributions",
     [("cmake", ["-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], {})], True),
    ("warnings left as warnings",
     [("cmake", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTOLMERAN_WERROR=OFF"], {})], True),
    ("a packager's flags", [("make", PACKAGER)], True),
    ("tests turned off by hand after make",
     [("make", {}), ("cmake", ["-DBUILD_TESTING=OFF"], {})], True),
    ("as make left it", [("make", {})], False),
]


def environment(extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "MAKEFLAGS", "MFLAGS",
                        "MAKELEVEL")}
    env.update(extra)
    return env


def cache(build):
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            found = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                entries[found.group(1)] = found.group(2)
    return entries


def step(source, build, how):
    if how[0] == "make":
        argv, env = ["make", "-C", source, "--no-print-directory", "configure",
                     f"BUILD={build}"], how[1]
    else:
        argv, env = ["cmake", "-S", source, "-B", build, "-G", "Ninja", *how[1]], how[2]
    result = run(argv, env=environment(env), timeout=600)
    if not check(result.returncode == 0, f"{' '.join(argv)} fails"):
        fail_output(result)
    return result.returncode == 0


def run_case(source, scratch, case):
    name, before, afresh = case
    build = os.path.join(scratch, name.replace(" ", "-").replace("'", ""))
    if not all(step(source, build, how) for how in before):
        return
    stamp = os.stat(os.path.join(build, "CMakeCache.txt")).st_mtime_ns
    if not step(source, build, ("make", {})):
        return
    configured = os.stat(os.path.join(build, "CMakeCache.txt")).st_mtime_ns != stamp
    check(configured == afresh, f"{name}: make {'reused' if afresh else 'configured afresh'} "
          "the folder")
    entries = cache(build)
    wrong = {k: entries.get(k) for k, v in MAKES.items() if entries.get(k) != v}
    check(not wrong, f"{name}: after make the cache holds {wrong}, not {MAKES}")
    tests = run(["ctest", "-N"], cwd=build)
    total = re.search(r"Total Tests: (\d+)", tests.stdout)
    check(total and int(total.group(1)) > 0, f"{name}: the folder has no tests:\n{tests.stdout}")
    print(f"{name}: configured afresh: {configured}; {total.group(1) if total else 0} tests",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    interruptible()
    with Scratch() as scratch:
        for case in CASES:
            run_case(os.path.abspath(args.source), scratch, case)
    return finish(NAME)


if __name__ == "__main__":
    sys.exit(main())
