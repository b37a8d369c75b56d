#!/usr/bin/python3
"""Installs the build into a scratch DESTDIR under /usr and checks what lands
there the way a desktop, an administrator and a distribution will read it:
exactly the files a user needs, the desktop entry, its icon, the AppStream
metainfo, the manual page and the example permission files."""

import argparse
import gzip
import os
import re
import stat
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (ICON_SIZES, Scratch, check, fail_output,  # noqa: E402
                    files_under, finish, exec_program, interruptible,
                    read_desktop_entry, require_tools, run, user_files)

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
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "PERMISSIONS", "OPTIONS",
                "EXIT STATUS", "SIGNALS", "ENVIRONMENT", "FILES", "SEE ALSO"]

EXAMPLES = "usr/share/doc/tolmeran/examples"
SVG_NS = "{http://www.w3.org/2000/svg}"


def check_layout(root, app_id):
    wanted = user_files(app_id)
    extra = sorted(files_under(root) - set(wanted))
    check(not extra, f"installed beyond what a user needs: {extra}")
    for rel, executable in wanted.items():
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
                if re.search(r": (error|warning|hint): ", line)]
    check(result.returncode == 0 and not problems,
          "desktop-file-validate reports errors, warnings or hints")

    entry = read_desktop_entry(path)
    program = exec_program(entry)
    check(os.path.isfile(os.path.join(root, "usr/bin", program)),
          f"Exec={entry.get('Exec')} names no installed program in /usr/bin")
    check(entry.get("Icon") == app_id,
          f"Icon={entry.get('Icon')!r} is not the program's own icon {app_id}")


def png_size(path):
    """(width, height) from a PNG's header, or None if it is no PNG."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def check_icons(root, app_id):
    """Each size folder holds a PNG of that size; the scalable one is SVG."""
    for size in ICON_SIZES:
        path = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{app_id}.png")
        if os.path.isfile(path):
            check(png_size(path) == (size, size),
                  f"{size}x{size} icon is {png_size(path)}, not a {size}x{size} PNG")
    path = os.path.join(root, f"usr/share/icons/hicolor/scalable/apps/{app_id}.svg")
    if os.path.isfile(path):
        try:
            tag = ET.parse(path).getroot().tag
        except ET.ParseError as error:
            tag = f"unreadable ({error})"
        check(tag == SVG_NS + "svg", f"scalable icon's root element is {tag}, not svg")


def check_examples(root):
    """The sudoers drop-in must parse, or sudo refuses every rule once an
    administrator copies it into place."""
    path = os.path.join(root, EXAMPLES, "tolmeran.sudoers")
    if os.path.isfile(path):
        result = run(["visudo", "-cf", path])
        if not check(result.returncode == 0, "visudo -cf rejects the sudoers example"):
            fail_output(result)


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
    icons = [(i.get("type"), i.text) for i in component.iter("icon")]
    check(icons == [("stock", app_id)],
          f"metainfo icons {icons} are not the program's own stock icon")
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
    check(f"/{EXAMPLES}" in flat,
          f"rendered page does not point to the examples in /{EXAMPLES}")
    headings = set(re.findall(r"^([A-Z][A-Z ]+)$", text, re.M))
    for section in MAN_SECTIONS:
        check(section in headings, f"manual page has no {section} section")
    check(re.search(rf'^\.TH\s+\S+\s+1\s+\S+\s+"tolmeran {re.escape(version)}"',
                    source, re.M) is not None,
          f"manual page header does not name section 1 and tolmeran {version}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    interruptible()

    if not require_tools("desktop-file-validate", "appstreamcli", "groff",
                         "man", "visudo"):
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
        check_icons(root, args.app_id)
        check_metainfo(root, args.app_id, args.version)
        check_man_page(root, args.version)
        check_examples(root)
    return finish("package install")


if __name__ == "__main__":
    sys.exit(main())
