#!/usr/bin/python3
"""Installs the build into a scratch DESTDIR under /usr and checks what lands
there the way a desktop and a distribution will read it: the desktop entry,
the AppStream metainfo, the manual page and the Debian docs."""

import argparse
import gzip
import os
import re
import stat
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (Scratch, check, fail, fail_output, finish,  # noqa: E402
                    exec_program, interruptible, read_desktop_entry,
                    require_tools, run)

# Each button and the command it runs, as the manual must document them:
# Quit passes "quit" and ReOpen "restart", which are easy to get wrong.
BUTTON_COMMANDS = [
    ("Start", "systemctl start nginx"),
    ("Stop", "systemctl stop nginx"),
    ("Quit", "systemctl quit nginx"),
    ("ReOpen", "systemctl restart nginx"),
    ("Reload", "systemctl reload nginx"),
    ("KILL", "sudo killall -KILL nginx"),
]

# Sections a reader looks for; the rendered page must have each heading.
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                "SIGNALS", "ENVIRONMENT", "FILES", "SEE ALSO"]


def expected_files(app_id):
    """Installed path -> whether it must be executable."""
    return {
        "usr/bin/tolmeran": True,
        f"usr/share/applications/{app_id}.desktop": False,
        f"usr/share/metainfo/{app_id}.metainfo.xml": False,
        "usr/share/man/man1/tolmeran.1.gz": False,
        "usr/share/doc/tolmeran/copyright": False,
        "usr/share/doc/tolmeran/changelog.gz": False,
    }


def check_layout(root, app_id):
    for rel, executable in expected_files(app_id).items():
        path = os.path.join(root, rel)
        if not check(os.path.isfile(path), f"not installed: /{rel}"):
            continue
        mode = stat.S_IMODE(os.stat(path).st_mode)
        is_exec = bool(mode & stat.S_IXUSR)
        check(is_exec == executable,
              f"/{rel} has mode {mode:o}, expected it "
              f"{'' if executable else 'not '}executable")


def check_desktop_entry(root, app_id):
    path = os.path.join(root, f"usr/share/applications/{app_id}.desktop")
    if not os.path.isfile(path):
        return
    result = run(["desktop-file-validate", path])
    print(result.stdout + result.stderr, end="")
    problems = [line for line in (result.stdout + result.stderr).splitlines()
                if re.search(r": (error|warning): ", line)]
    check(result.returncode == 0 and not problems,
          "desktop-file-validate reports errors or warnings")

    entry = read_desktop_entry(path)
    program = exec_program(entry)
    check(os.path.isfile(os.path.join(root, "usr/bin", program)),
          f"Exec={entry.get('Exec')} names no installed program in /usr/bin")
    icon = entry.get("Icon", "")
    check(icon and "/" not in icon and not re.search(r"\.(png|svg|xpm)$", icon),
          f"Icon={icon!r} is not a themed icon name")


def check_metainfo(root, app_id, version):
    path = os.path.join(root, f"usr/share/metainfo/{app_id}.metainfo.xml")
    if not os.path.isfile(path):
        return
    result = run(["appstreamcli", "validate", "--no-net", "--explain", path])
    print(result.stdout + result.stderr, end="")
    check(result.returncode == 0, "appstreamcli validate fails")
    # The tree check also ties the metainfo to the installed desktop entry.
    result = run(["appstreamcli", "validate-tree", "--no-net",
                  os.path.join(root, "usr")])
    print(result.stdout + result.stderr, end="")
    check(result.returncode == 0, "appstreamcli validate-tree fails")

    component = ET.parse(path).getroot()
    check(component.findtext("id") == app_id,
          f"metainfo id {component.findtext('id')!r} is not the file's "
          f"name {app_id!r}")
    launchables = [l.text for l in component.iter("launchable")
                   if l.get("type") == "desktop-id"]
    check(launchables == [f"{app_id}.desktop"],
          f"launchable {launchables} is not the installed desktop entry")
    for binary in component.iter("binary"):
        check(os.path.isfile(os.path.join(root, "usr/bin", binary.text)),
              f"metainfo provides binary {binary.text!r}, not installed")
    releases = [r.get("version") for r in component.iter("release")]
    check(releases[:1] == [version],
          f"newest metainfo release {releases[:1]} is not {version}")


def check_man_page(root, version):
    path = os.path.join(root, "usr/share/man/man1/tolmeran.1.gz")
    if not os.path.isfile(path):
        return
    with gzip.open(path, "rt", encoding="utf-8") as f:
        source = f.read()

    # -ww turns on every warning; -z formats without output.
    result = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source)
    check(result.returncode == 0 and not result.stderr.strip(),
          "groff warns about the manual page:\n" + result.stderr)

    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0",
               LC_ALL="C.UTF-8")
    result = run(["man", "--warnings", "-l", path], env=env)
    if not check(result.returncode == 0 and not result.stderr.strip(),
                 "man -l cannot render the page cleanly"):
        fail_output(result)
        return
    text = re.sub(r".\x08", "", result.stdout)
    # Joined lines: filling may break a command line between words.
    flat = re.sub(r"\s+", " ", text)
    for button, command in BUTTON_COMMANDS:
        check(f"{button} runs {command}" in flat,
              f"rendered page does not say that {button} runs {command!r}")
    headings = set(re.findall(r"^([A-Z][A-Z ]+)$", text, re.M))
    for section in MAN_SECTIONS:
        check(section in headings, f"manual page has no {section} section")
    check(re.search(rf'^\.TH\s+\S+\s+1\s+\S+\s+"tolmeran {re.escape(version)}"',
                    source, re.M) is not None,
          f"manual page header does not name section 1 and tolmeran {version}")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    interruptible()

    if not require_tools("desktop-file-validate", "appstreamcli", "groff",
                         "man"):
        return finish("package install")
    with Scratch() as scratch:
        root = os.path.join(scratch, "root")
        env = dict(os.environ, DESTDIR=root)
        result = run([args.cmake, "--install", args.build, "--prefix", "/usr"],
                     env=env)
        if not check(result.returncode == 0, "cmake --install fails"):
            fail_output(result)
            return finish("package install")
        check_layout(root, args.app_id)
        check_desktop_entry(root, args.app_id)
        check_metainfo(root, args.app_id, args.version)
        check_man_page(root, args.version)
        check_debian_docs(root, args.version)
    return finish("package install")


if __name__ == "__main__":
    sys.exit(main())
