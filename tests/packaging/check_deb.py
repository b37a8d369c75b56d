#!/usr/bin/python3
"""Builds the Debian package the way `make package` does, in a scratch build
folder, checks it with lintian, its control fields and its binary's
hardening, unpacks it into a scratch root and starts the unpacked program
under Xvfb until its window shows, then ends it with SIGTERM, which must give
exit status 0."""

import argparse
import glob
import gzip
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (DEBIAN_FILES, Scratch, check, child_setup,  # noqa
                    fail, fail_output, files_under, finish, interruptible,
                    read_desktop_entry, require_tools, run, stop_process,
                    user_files)

NAME = "package deb"
TITLE = "TOLMERAN - Quenlivo"
RECOMMENDS = ["systemd", "sudo", "psmisc", "qt6-wayland", "qt6-translations-l10n"]
# Installing nginx's package starts a web server: only suggested.
SUGGESTS = ["nginx"]
WINDOW_TIMEOUT = 60
BUILD_SECONDS = 1200

# hardening-check's lines and the flag of Debian's standard set behind each
# (None: the compiler's default); a line applies when dpkg-buildflags gives
# its flag here.
HARDENING_FLAGS = {
    "Position Independent Executable": None,
    "Stack protected": "-fstack-protector-strong",
    "Fortify Source functions": "-D_FORTIFY_SOURCE=",
    "Read-only relocations": "-Wl,-z,relro",
    "Immediate binding": "-Wl,-z,now",
    "Stack clash protection": "-fstack-clash-protection",
    "Control flow integrity": "-fcf-protection",
}
FORTIFY = "Fortify Source functions"


def build_package(source, build, version):
    """`make package` with its build folder at `build`; returns the .deb."""
    result = run(["make", "-C", source, "package", f"PACKAGE_BUILD={build}", "JOBS=4"],
                 timeout=BUILD_SECONDS)
    if not check(result.returncode == 0, "make package fails"):
        fail_output(result)
        return None
    debs = glob.glob(os.path.join(build, "*.deb"))
    if not check(len(debs) == 1, f"cpack made {len(debs)} .deb files"):
        return None
    # The README tells users to install this file by name.
    wanted = f"tolmeran_{version}_{architecture()}.deb"
    check(os.path.basename(debs[0]) == wanted,
          f"package file is {os.path.basename(debs[0])}, not {wanted}")
    return debs[0]


def architecture():
    return run(["dpkg", "--print-architecture"]).stdout.strip()


def run_lintian(deb):
    result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0",
                  "--display-info", deb], timeout=900)
    tags = [l for l in result.stdout.splitlines() if re.match(r"[EWIXP]: ", l)]
    errors = [l for l in tags if l.startswith("E: ")]
    print(f"lintian: {len(errors)} error(s), "
          f"{sum(l.startswith('W: ') for l in tags)} warning(s), "
          f"{sum(l.startswith('I: ') for l in tags)} info(s):")
    for line in tags:
        print("  " + line)
    if result.stderr.strip():
        print(result.stderr.rstrip())
    check(not errors, "lintian reports errors")
    hardening = [l for l in tags if re.match(r"\w: \S+: hardening-", l)]
    check(not hardening, f"lintian reports hardening tags: {hardening}")
    check(result.returncode == 0 or errors,
          f"lintian itself failed (status {result.returncode})")


def relation_names(value):
    """Package names of a Depends-style field, alternatives included."""
    names = set()
    for clause in value.split(","):
        for alt in clause.split("|"):
            alt = alt.strip()
            if alt:
                names.add(re.split(r"[\s(:]", alt)[0])
    return names


def control_fields(deb):
    result = run(["dpkg-deb", "-f", deb])
    fields, key = {}, None
    for line in result.stdout.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def owner_of(path):
    path = os.path.realpath(path)
    # Merged /usr: dpkg may know the file under either name.
    for candidate in (path, re.sub(r"^/usr/", "/", path)):
        owner = run(["dpkg-query", "-S", candidate])
        if owner.returncode == 0:
            return owner.stdout.split(":")[0].strip()
    return None


def direct_libraries(binary):
    """soname -> resolved path (None if unresolved) of the binary's NEEDED
    libraries."""
    needed = re.findall(r"^\s*NEEDED\s+(\S+)",
                        run(["objdump", "-p", binary]).stdout, re.M)
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)",
                               run(["ldd", binary]).stdout, re.M))
    return {name: (None if resolved.get(name, "not") == "not"
                   else resolved[name]) for name in needed}


def standard_flags():
    """Debian's standard build flags with every hardening feature on."""
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    return run(["dpkg-buildflags", "--export=sh"], env=env).stdout


def compile_lines(build):
    """The compiler flag lines of every compile step of a Ninja build."""
    with open(os.path.join(build, "build.ninja"), encoding="utf-8") as f:
        return re.findall(r"^\s*FLAGS = (.*)$", f.read(), re.M)


def check_hardening(binary, build):
    """Every line of hardening-check that Debian's standard flags bring must
    say yes. Fortify may find nothing to protect when the compiler proves
    every call in bounds; then its flag must at least reach every compile."""
    flags = standard_flags()
    result = run(["hardening-check", binary])
    print(result.stdout.rstrip())
    lines = dict(re.findall(r"^ (.+?): (.*)$", result.stdout, re.M))
    check(set(HARDENING_FLAGS) <= set(lines),
          f"hardening-check printed no line for {sorted(set(HARDENING_FLAGS) - set(lines))}")
    compiles = compile_lines(build)
    for name, verdict in lines.items():
        if name not in HARDENING_FLAGS:
            check(verdict.startswith("yes"), f"hardening-check: {name}: {verdict}")
            continue
        flag = HARDENING_FLAGS[name]
        if flag is not None and flag not in flags:
            print(f"  not in Debian's standard flags here: {name}")
            continue
        if verdict.startswith("yes"):
            continue
        if name == FORTIFY and verdict.startswith("no, only unprotected"):
            check(compiles and all(flag in line for line in compiles),
                  f"{flag} is missing from compile lines of {build}")
            continue
        fail(f"hardening-check: {name}: {verdict}")


def qt_abi():
    """The Qt ABI the build used, as Debian's Qt core library provides it."""
    provides = run(["dpkg-query", "-W", "-f=${Provides}", "libqt6core6"]).stdout
    found = re.search(r"qt6-base-abi \(= ([^)]+)\)", provides)
    return found.group(1) if found else None


def check_control(deb, version, binary):
    fields = control_fields(deb)
    arch = architecture()
    print("control fields:\n  " + "\n  ".join(
        f"{k}: {v}" for k, v in fields.items()))
    expect = [
        ("Package", lambda v: v == "tolmeran", "tolmeran"),
        ("Version", lambda v: v == version, version),
        ("Architecture", lambda v: v == arch, arch),
        ("Maintainer", lambda v: re.fullmatch(r"[^<>@]+ <[^<>@\s]+@[^<>@\s]+>", v),
         "Name <address>"),
        ("Section", lambda v: v in ("admin", "utils"), "admin or utils"),
        ("Depends", lambda v: any(n.startswith("libqt6")
                                  for n in relation_names(v)),
         "a libqt6 package"),
        ("Recommends", lambda v: set(RECOMMENDS) <= relation_names(v),
         ", ".join(RECOMMENDS)),
        ("Suggests", lambda v: set(SUGGESTS) <= relation_names(v), ", ".join(SUGGESTS)),
    ]
    for key, ok, wanted in expect:
        value = fields.get(key)
        check(value is not None and ok(value),
              f"control field {key}: {value!r}, expected {wanted}")

    pulled = relation_names(fields.get("Depends", "") + "," + fields.get("Recommends", ""))
    check(not set(SUGGESTS) & pulled, f"{SUGGESTS} must not be installed with the package")
    # Qt's private API binds the binary to the exact Qt release it saw.
    abi = qt_abi()
    clauses = [c.strip() for c in fields.get("Depends", "").split(",")]
    named = clauses.count(f"qt6-base-abi (= {abi})")
    check(abi is not None and named == 1,
          f"Depends names qt6-base-abi (= {abi}), the Qt the build used, {named} times, not once")

    summary, _, long_text = fields.get("Description", "").partition("\n")
    check(summary.strip() and long_text.strip(),
          "Description needs a summary line and a long description")

    # Every library the binary links directly must come from a package in
    # Depends, or the installed program may not start.
    if os.path.isfile(binary):
        depends = relation_names(fields.get("Depends", ""))
        for soname, path in sorted(direct_libraries(binary).items()):
            if not check(path is not None, f"{soname} does not resolve"):
                continue
            owner = owner_of(path)
            check(owner in depends,
                  f"{soname} comes from {owner}, which is not in Depends")


def check_contents(root, app_id):
    """The user's files of a plain install, and Debian's own, nothing else."""
    wanted = set(user_files(app_id)) | set(DEBIAN_FILES)
    found = files_under(root)
    check(found == wanted, f"package lacks {sorted(wanted - found)}, "
          f"has beyond them {sorted(found - wanted)}")


def check_debian_docs(root, version):
    path = os.path.join(root, "usr/share/doc/tolmeran/changelog.gz")
    if os.path.isfile(path):
        with gzip.open(path, "rt", encoding="utf-8") as f:
            first = f.readline()
        check(re.match(rf"tolmeran \({re.escape(version)}\) ", first),
              f"changelog's newest entry {first.strip()!r} is not {version}")
        with open(path, "rb") as f:
            header = f.read(10)
        # Bytes 4-7: the time stamp; dpkg and lintian want it zero (-n).
        check(header[4:8] == b"\0\0\0\0",
              "changelog.gz carries a time stamp (not gzip -n)")
    path = os.path.join(root, "usr/share/doc/tolmeran/copyright")
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        check("Permission is hereby granted, free of charge" in text,
              "copyright file lacks the licence text")


def start_xvfb(scratch):
    """Starts Xvfb on a free display; returns (process, display)."""
    read_fd, write_fd = os.pipe()
    log = open(os.path.join(scratch, "xvfb.log"), "w")
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp",
         "-noreset", "-screen", "0", "1280x1024x24"],
        pass_fds=(write_fd,), stdout=log, stderr=log,
        # SIGTERM lets Xvfb remove its lock file and socket.
        preexec_fn=child_setup(signal.SIGTERM))
    os.close(write_fd)
    display = b""
    deadline = time.monotonic() + 30
    while not display.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_fd], [], [], 0.5)
        if ready:
            chunk = os.read(read_fd, 64)
            if not chunk:
                break
            display += chunk
    os.close(read_fd)
    log.close()
    if not display.strip():
        with open(os.path.join(scratch, "xvfb.log")) as f:
            print(f.read())
        return xvfb, None
    return xvfb, ":" + display.decode().strip()


def check_window(root, scratch, app_id):
    binary = os.path.join(root, "usr/bin/tolmeran")
    entry = read_desktop_entry(
        os.path.join(root, f"usr/share/applications/{app_id}.desktop"))
    xvfb = program = search = None
    try:
        xvfb, display = start_xvfb(scratch)
        if not check(display is not None, "Xvfb did not start"):
            return
        runtime = os.path.join(scratch, "xdg-runtime")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "WAYLAND_", "LD_"))}
        env.update(DISPLAY=display, XDG_RUNTIME_DIR=runtime,
                   QT_QPA_PLATFORM="xcb", XDG_SESSION_TYPE="x11")
        program = subprocess.Popen([binary], cwd=scratch, env=env,
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   preexec_fn=child_setup())
        search = subprocess.Popen(
            ["xdotool", "search", "--sync", "--onlyvisible", "--name",
             f"^{TITLE}$"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, preexec_fn=child_setup())
        # Wait for the window, but give up early if the program dies.
        deadline = time.monotonic() + WINDOW_TIMEOUT
        while search.poll() is None and program.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.1)
        if search.poll() is None:
            stop_process(search)
            if program.poll() is not None:
                out, err = program.communicate()
                fail(f"the program ended with status {program.returncode} "
                     f"before its window showed:\n{err.decode(errors='replace')}")
            else:
                fail(f"no window titled {TITLE!r} within {WINDOW_TIMEOUT} s")
            return
        windows = search.stdout.read().split()
        if not check(search.returncode == 0 and windows,
                     f"xdotool search fails: {search.stderr.read()}"):
            return
        print(f"window {windows[0]} titled {TITLE!r} is shown")

        # The desktop matches its entry to the window through WM_CLASS.
        wm_class = run(["xprop", "-id", windows[0], "WM_CLASS"], env=env)
        classes = re.findall(r'"([^"]*)"', wm_class.stdout)
        check(entry.get("StartupWMClass") in classes,
              f"StartupWMClass={entry.get('StartupWMClass')} does not match "
              f"the window's WM_CLASS {classes}")

        program.send_signal(signal.SIGTERM)
        try:
            out, err = program.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            fail("the program did not end within 20 s of SIGTERM")
            return
        check(program.returncode == 0,
              f"exit status after SIGTERM is {program.returncode}, not 0")
        check(out == b"", f"the program printed on standard output: {out!r}")
        if err.strip():
            print("program's standard error:\n" + err.decode(errors="replace"))
    finally:
        for proc in (search, program):
            stop_process(proc)
        stop_process(xvfb, signal.SIGTERM)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    interruptible()

    if not require_tools("make", "dpkg-deb", "dpkg-shlibdeps", "dpkg-buildflags",
                         "hardening-check", "lintian", "ldd", "objdump", "Xvfb",
                         "xdotool", "xprop"):
        return finish(NAME)
    with Scratch() as scratch:
        build = os.path.join(scratch, "build")
        deb = build_package(args.source, build, args.version)
        if deb is None:
            return finish(NAME)
        print(f"built {os.path.basename(deb)}")
        run_lintian(deb)

        root = os.path.join(scratch, "root")
        result = run(["dpkg-deb", "-x", deb, root])
        if not check(result.returncode == 0, "dpkg-deb -x fails"):
            fail_output(result)
            return finish(NAME)
        binary = os.path.join(root, "usr/bin/tolmeran")
        check_contents(root, args.app_id)
        check_debian_docs(root, args.version)
        check_control(deb, args.version, binary)
        if os.path.isfile(binary):
            check_hardening(binary, build)
            check_window(root, scratch, args.app_id)
    return finish(NAME)


if __name__ == "__main__":
    sys.exit(main())
