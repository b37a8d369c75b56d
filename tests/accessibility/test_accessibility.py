"""The real binary under Xvfb as a screen reader meets it: the accessible
tree (roles, names, texts), where AT-SPI says the focus is as real XTEST
keys move it, and the events a reader hears when an action shows its text.

Usage: /usr/bin/python3 test_accessibility.py BINARY [unittest options]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xharness import suite, target  # noqa: E402
from xharness.processes import end_program  # noqa: E402
from xharness.suite import SessionCase  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402
from panel_texts import STOP_TEXT, WELCOME  # noqa: E402

BINARY = None
TITLE = "TOLMERAN - Quenlivo"
BUTTONS = ["Start", "Stop", "Quit", "ReOpen", "Reload", "KILL"]
# Roles that only group others: a reader passes over them when unnamed.
CONTAINERS = ("filler", "panel")


class ReaderCase(SessionCase):
    """One Xvfb and session bus for the module; a fresh program per test."""

    def launch(self):
        self.stubs = tempfile.mkdtemp(prefix="stubs-", dir=self.session.runtime)
        self.addCleanup(shutil.rmtree, self.stubs, True)
        stub = os.path.join(self.stubs, "systemctl")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(stub, 0o755)
        proc = self.session.run_program(BINARY, path_dirs=[self.stubs], stderr=subprocess.DEVNULL)
        self.addCleanup(end_program, proc)
        self.wid = self.session.find_window(proc.pid)
        self.session.find(proc.pid, "label", "version: 1.0 Alpha")
        return proc

    def focused(self, proc):
        """The focused objects a reader would speak: unnamed containers
        (Qt also marks the output area's viewport) left out."""
        return [(n["role"], n["name"]) for n in self.session.accessible_tree(proc.pid)
                if "focused" in n["states"]
                and not (n["role"] in CONTAINERS and not n["name"])]


class Tree(ReaderCase):

    def test_every_control_reads_with_its_role_and_name(self):
        proc = self.launch()
        tree = self.session.accessible_tree(proc.pid)
        showing = [n for n in tree if "showing" in n["states"]]
        self.assertEqual(tree[0]["role"], "application")
        self.assertEqual([(n["role"], n["name"]) for n in tree if n["name"] == TITLE],
                         [("frame", TITLE)])
        self.assertEqual([n["name"] for n in showing if n["role"] == "push button"], BUTTONS)
        for button in (n for n in tree if n["role"] == "push button"):
            self.assertIn("focusable", button["states"], button)
        self.assertEqual([n["name"] for n in showing if n["role"] == "label"],
                         ["order:", "version: 1.0 Alpha"])
        (area,) = [n for n in tree if n["role"] == "text"]
        self.assertEqual((area["name"], area["text"]), ("Output", WELCOME))
        self.assertTrue({"editable", "multi line", "focusable"} <= set(area["states"]), area)

        # Everything else a reader could stop on: the two columns and the
        # output area's viewport, all unnamed groups; the output area's
        # scroll bars are never shown.
        spoken = {TITLE, "Output", "order:", "version: 1.0 Alpha", *BUTTONS}
        rest = [n for n in tree[1:] if n["name"] not in spoken]
        for node in rest:
            with self.subTest(node=node):
                self.assertEqual(node["name"], "")
                if "showing" in node["states"]:
                    self.assertIn(node["role"], CONTAINERS)
        columns = [n for n in rest if n["role"] in CONTAINERS and "showing" in n["states"]
                   and n["extents"][3] == area["extents"][3]]
        self.assertEqual(len(columns), 2, rest)


class Focus(ReaderCase):

    def test_focus_follows_tab_and_shift_tab(self):
        proc = self.launch()
        # No window manager: the X input focus is set by hand.
        self.session.xdotool("windowfocus", "--sync", self.wid)
        # At start only the window itself holds the focus.
        self.assertEqual(self.focused(proc), [("frame", TITLE)])
        ring = [("push button", b) for b in BUTTONS] + [("text", "Output")]
        # Forward through the ring; Tab in the output area types a tab
        # there and so stays; backward, Start wraps round to the output area.
        steps = ([("Tab", place) for place in ring] + [("Tab", ring[-1])]
                 + [("shift+Tab", place) for place in reversed(ring[:-1])]
                 + [("shift+Tab", ring[-1]), ("shift+Tab", ring[-2])])
        for number, (key, place) in enumerate(steps, 1):
            self.session.xdotool("key", key)
            try:
                wait_for(lambda: self.focused(proc) == [place], f"{place} focused", timeout=10)
            except AssertionError:
                self.fail(f"after key {number} ({key}) the focus is on {self.focused(proc)}, "
                          f"not {place}")


class Events(ReaderCase):

    def test_a_press_is_heard_as_new_label_and_output_text(self):
        proc = self.launch()
        listener = self.session.start(
            [target.PYTHON, os.path.join(HERE, "listen_events.py"), str(proc.pid), "5"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertEqual(json.loads(listener.stdout.readline())["type"], "ready")
        self.session.click(self.session.find(proc.pid, "push button", "Stop"))
        heard = [json.loads(line) for line in listener.stdout.read().decode().splitlines()]
        listener.wait(HANG)
        names = [e["name"] for e in heard if e["type"] == "object:property-change:accessible-name"]
        self.assertEqual(names, ["Last Action: stop Server"], heard)
        # The new output comes as one insertion into the output area (Qt
        # gives its line ends as paragraph separators in the event).
        inserted = [e for e in heard if e["type"] == "object:text-changed:insert"]
        self.assertEqual([(e["role"], e["name"]) for e in inserted], [("text", "Output")], heard)
        self.assertEqual(inserted[0]["data"].replace("\u2029", "\n"), STOP_TEXT)


if __name__ == "__main__":
    BINARY = suite.binary_argument()
    suite.main(accessibility=True)
