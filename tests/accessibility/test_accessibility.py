"""The real binary under Xvfb as a screen reader meets it: the accessible
tree (roles, names, texts), where AT-SPI says the focus is as real XTEST
keys move it, the events a reader hears when an action shows its text, the
notifications it speaks for each action's texts wherever the focus is, and
presses through AT-SPI's Press action mixed with real clicks and keys while
an action waits: all kept, in press order, under a busy pointer.

Usage: /usr/bin/python3 test_accessibility.py BINARY [unittest options]
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
from itertools import count

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xharness import suite, target  # noqa: E402
from xharness.processes import end_program  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import SessionCase  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402
from panel_texts import (KILL_TEXT, QUIT_TEXT, RELOAD_TEXT, REOPEN_TEXT,  # noqa: E402
                         START_TEXT, STOP_TEXT, WELCOME)

BINARY = None
TITLE = "TOLMERAN - Quenlivo"
BUTTONS = ["Start", "Stop", "Quit", "ReOpen", "Reload", "KILL"]
# Roles that only group others: a reader passes over them when unnamed.
CONTAINERS = ("filler", "panel")


class ReaderCase(SessionCase):
    """One Xvfb and session bus for the module; a fresh program per test."""

    def launch(self, stubs_dir=None):
        """The program with `stubs_dir` first on PATH, or else a systemctl
        that succeeds at once."""
        if stubs_dir is None:
            stubs_dir = tempfile.mkdtemp(prefix="stubs-", dir=self.session.runtime)
            self.addCleanup(shutil.rmtree, stubs_dir, True)
            stub = os.path.join(stubs_dir, "systemctl")
            with open(stub, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(stub, 0o755)
        proc = self.session.run_program(BINARY, path_dirs=[stubs_dir], stderr=subprocess.DEVNULL)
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


class Listener:
    """listen_events.py on the program, read line by line as events come."""

    def __init__(self, case, proc, seconds):
        self.proc = case.session.start(
            [target.PYTHON, os.path.join(HERE, "listen_events.py"), str(proc.pid), str(seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        case.addCleanup(self.proc.kill)
        self.buffer = b""
        self.heard = []
        self.wait_for(lambda: self.heard and self.heard[0]["type"] == "ready", "the listener")

    def wait_for(self, done, what):
        """Reads events until done() holds; fails after HANG."""
        fd = self.proc.stdout.fileno()

        def read():
            while select.select([fd], [], [], 0)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self.buffer += chunk
            *lines, self.buffer = self.buffer.split(b"\n")
            self.heard += [json.loads(line) for line in lines if line]
            return done()
        wait_for(read, what)

    def notifications(self):
        """Names of the notifications shown so far, in order."""
        return [e["name"] for e in self.heard if e["type"] == "object:state-changed:showing"
                and e["role"] == "notification" and e["detail1"] == 1]


class Notifications(ReaderCase):
    """What a reader speaks of each press wherever the focus is: a showing
    notification named with the last-action text, then one with the
    outcome."""

    def test_each_action_is_announced_with_its_outcome(self):
        stubs = Stubs(self.session.runtime)
        self.addCleanup(stubs.remove)
        # Each verb ends as its file says, and writes what its other file
        # holds to standard error.
        for name in ("systemctl", "sudo"):
            stubs.add(name, f'verb="$1"; [ "$1" = killall ] && verb=kill\n'
                            f'cat "{stubs.dir}/$verb.err" >&2 2>/dev/null\n'
                            f'exit $(cat "{stubs.dir}/$verb.status" 2>/dev/null || echo 0)\n')
        proc = self.launch(stubs.dir)
        buttons = {n["name"]: n for n in self.session.accessible_tree(proc.pid)
                   if n["role"] == "push button"}
        listener = Listener(self, proc, HANG * 4)
        # (button, exit status and standard error of its command, what is
        # announced after the last-action text)
        cases = [
            ("Start", 0, "", [START_TEXT]),
            ("Stop", 0, "", [STOP_TEXT]),
            ("Quit", 0, "", [QUIT_TEXT]),
            ("ReOpen", 0, "", [REOPEN_TEXT]),
            ("Reload", 0, "", [RELOAD_TEXT]),
            ("KILL", 0, "", [KILL_TEXT]),
            ("Stop", 3, "", ["exit status 3"]),
            ("KILL", 1, "", ["Error: exit status 1"]),
            ("Reload", 1, "first line\nsecond line\n", ["first line\nsecond line\n"]),
            # Start's failure comes after its success text, and is spoken too.
            ("Start", 5, "", [START_TEXT, "exit status 5"]),
        ]
        verbs = {"Start": "start", "Stop": "stop", "Quit": "quit", "ReOpen": "restart",
                 "Reload": "reload", "KILL": "kill"}
        last_action = {"Start": "start Server", "Stop": "stop Server", "Quit": "quit Server",
                       "ReOpen": "reopen Server", "Reload": "reload Server",
                       "KILL": "kill nginx Services"}
        for button, status, err, outcome in cases:
            with self.subTest(button=button, status=status):
                for suffix, content in ((".status", str(status)), (".err", err)):
                    with open(os.path.join(stubs.dir, verbs[button] + suffix), "w") as f:
                        f.write(content)
                before = len(listener.notifications())
                self.session.click(buttons[button])
                wanted = [f"Last Action: {last_action[button]}"] + outcome
                listener.wait_for(lambda: len(listener.notifications()) >= before + len(wanted),
                                  f"{len(wanted)} notifications after {button}")
                self.assertEqual(listener.notifications()[before:], wanted)
        # The announcers never joined the tree; the panel reads as before.
        tree = self.session.accessible_tree(proc.pid)
        self.assertEqual([n for n in tree if n["role"] == "notification"], [])
        self.assertEqual(self.session.panel_texts(proc.pid),
                         ("Last Action: start Server", "exit status 5"))


class HeldPresses(ReaderCase):
    """A long Stop, and meanwhile presses by every road a user has: the
    screen reader's Press action, real clicks, Tab and Space."""

    pings = count(1)

    def setUp(self):
        self.stubs = Stubs(self.session.runtime)
        self.addCleanup(self.stubs.remove)
        self.stubs.add("systemctl", 'if [ "$1" = stop ]; then\n' + self.stubs.hold() + "fi\n")
        self.stubs.add("sudo", "exit 0\n")
        self.proc = self.launch(self.stubs.dir)
        self.x = self.session.x()
        self.addCleanup(self.x.close)
        self.x.xfixes_query_version()
        self.buttons = {n["name"]: n for n in self.session.accessible_tree(self.proc.pid)
                        if n["role"] == "push button"}

    def cursor(self):
        """The pointer's image as the X server shows it now."""
        image = self.x.xfixes_get_cursor_image(self.x.screen().root)
        return (image.width, image.height, image.xhot, image.yhot, tuple(image.cursor_image))

    def click(self, name):
        from Xlib import X
        from Xlib.ext import xtest
        x, y, w, h = self.buttons[name]["extents"]
        xtest.fake_input(self.x, X.MotionNotify, x=x + w // 2, y=y + h // 2)
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.input_read()

    def keys(self, *names):
        from Xlib import X, XK
        from Xlib.ext import xtest
        window = self.x.create_resource_object("window", self.wid)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        for name in names:
            code = self.x.keysym_to_keycode(XK.string_to_keysym(name))
            xtest.fake_input(self.x, X.KeyPress, code)
            xtest.fake_input(self.x, X.KeyRelease, code)
        self.input_read()

    def input_read(self):
        """Returns once the program has read the X input sent so far: it
        answers a _NET_WM_PING sent behind that input, on the same
        connection, only after handling what came before it."""
        from Xlib import X
        from Xlib.protocol import event
        root = self.x.screen().root
        # Qt sends its answer to the root with the structure masks.
        root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        ping = self.x.intern_atom("_NET_WM_PING")
        stamp = next(self.pings)
        window = self.x.create_resource_object("window", self.wid)
        window.send_event(event.ClientMessage(window=window, client_type=protocols,
                                              data=(32, [ping, stamp, self.wid, 0, 0])),
                          event_mask=0)
        self.x.flush()

        def answered():
            while self.x.pending_events():
                e = self.x.next_event()
                if (e.type == X.ClientMessage and e.client_type == protocols
                        and list(e.data[1][:2]) == [ping, stamp]):
                    return True
            return False
        wait_for(answered, "the program's answer to a ping behind the input")

    def press_accessibly(self, name):
        """The screen reader's Press; its click comes from the button's own
        timer, once the button comes up again."""
        helper = self.session.start([target.PYTHON, os.path.join(HERE, "press_button.py"),
                                     str(self.proc.pid), name],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = helper.communicate(timeout=HANG)
        self.assertEqual(helper.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(out.decode().split(), [name])
        wait_for(lambda: not [n for n in self.session.accessible_tree(self.proc.pid)
                              if n["name"] == name and "pressed" in n["states"]],
                 f"{name} up again after its Press")

    def test_every_press_runs_in_press_order_under_a_busy_pointer(self):
        listener = Listener(self, self.proc, HANG * 4)
        self.session.move_to(self.buttons["Stop"])
        normal = self.cursor()
        self.click("Stop")
        wait_for(lambda: self.stubs.lines() == ["systemctl stop nginx"], "Stop's command running")
        wait_for(lambda: self.cursor() != normal, "a busy pointer while Stop waits")

        self.press_accessibly("Quit")
        self.press_accessibly("ReOpen")
        self.click("Reload")
        self.press_accessibly("KILL")
        # Start last: its command runs beside whatever would follow it.
        self.keys("Tab", "space")  # the first Tab reaches Start
        self.assertEqual(self.stubs.lines(), ["systemctl stop nginx"])
        self.assertNotEqual(self.cursor(), normal)  # busy (animated: no one image)
        # A held press is announced when its turn comes, not as it is made.
        listener.wait_for(lambda: True, "the events so far")
        self.assertEqual(listener.notifications(), ["Last Action: stop Server"])

        self.stubs.do_release()
        wait_for(lambda: self.cursor() == normal, "the normal pointer back once all have run")
        ran = ["systemctl stop nginx", "systemctl quit nginx", "systemctl restart nginx",
               "systemctl reload nginx", "sudo killall -KILL nginx", "systemctl start nginx"]
        try:  # Start's command may still be on its way
            wait_for(lambda: len(self.stubs.lines()) >= len(ran), "every command", timeout=10)
        except AssertionError:
            pass  # what did run is compared below
        self.assertEqual(self.stubs.lines(), ran)
        self.assertEqual(self.session.panel_texts(self.proc.pid)[0],
                         "Last Action: start Server")
        spoken = ["Last Action: stop Server", STOP_TEXT, "Last Action: quit Server", QUIT_TEXT,
                  "Last Action: reopen Server", REOPEN_TEXT, "Last Action: reload Server",
                  RELOAD_TEXT, "Last Action: kill nginx Services", KILL_TEXT,
                  "Last Action: start Server", START_TEXT]
        listener.wait_for(lambda: len(listener.notifications()) >= len(spoken),
                          "every press's notifications")
        self.assertEqual(listener.notifications(), spoken)
        self.assertIsNone(self.proc.poll(), "the program ended")


if __name__ == "__main__":
    BINARY = suite.binary_argument()
    suite.main(accessibility=True)
