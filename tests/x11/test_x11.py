"""The real binary under Xvfb: real X input through XTEST (xdotool), what the
window shows read back over AT-SPI, stub `systemctl` and `sudo` on PATH.

Usage: /usr/bin/python3 test_x11.py BINARY [unittest options]
"""
import os
import signal
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs, suite, target  # noqa: E402
from xharness.processes import end_program  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import SessionCase  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402
from panel_texts import KILL_TEXT, START_TEXT, STOP_TEXT, WELCOME  # noqa: E402

BINARY = None
TITLE = "TOLMERAN - Quenlivo"
SPACING = 6


class ProgramCase(SessionCase):
    """One Xvfb and session bus for the module; a fresh program per test."""

    def setUp(self):
        self.stubs = Stubs(self.session.runtime)
        self.addCleanup(self.stubs.remove)

    def launch(self, **kw):
        # Qt's warnings go to a file: an unread pipe could fill and stall it.
        errors = open(os.path.join(self.stubs.dir, "stderr"), "ab")
        self.addCleanup(errors.close)
        kw.setdefault("path_dirs", [self.stubs.dir])
        proc = self.session.run_program(BINARY, stderr=errors, **kw)
        proc.errors_path = errors.name
        self.addCleanup(end_program, proc)
        try:
            self.wid = self.session.find_window(proc.pid)
            # Present on the bus once the last widget is there.
            self.session.find(proc.pid, "label", "version: 1.0 Alpha")
        except AssertionError as failure:
            self.fail(f"{failure}; its standard error ends:\n{self.errors(proc)}")
        return proc

    def errors(self, proc):
        with open(proc.errors_path, "rb") as f:
            return f.read()[-6000:].decode(errors="replace")

    def texts(self, proc):
        return self.session.panel_texts(proc.pid)

    def wait_texts(self, proc, label, output):
        try:
            wait_for(lambda: self.texts(proc) == (label, output),
                     f"label {label!r} and output {output!r}", timeout=HANG)
        except AssertionError:
            self.assertEqual(self.texts(proc), (label, output))

    def button(self, proc, caption):
        return self.session.find(proc.pid, "push button", caption)

    def assertExitsZero(self, proc):
        try:
            status = proc.wait(HANG)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end")
        if status != 0:
            self.fail(f"exit status {status}; its standard error ends:\n{self.errors(proc)}")


class Opening(ProgramCase):

    def test_window_title_size_and_arrangement(self):
        proc = self.launch()
        facts = self.session.window_facts(self.wid)
        self.assertEqual(facts["wm_name"], TITLE)
        self.assertEqual(facts["net_wm_name"], TITLE)
        self.assertIn("WM_DELETE_WINDOW", facts["protocols"])

        # Asked for 400x400: the height stays, the width is whatever the
        # welcome text's first line needs (about 468 with the default look;
        # the exact figure follows the font's metrics).
        width, height = facts["width"], facts["height"]
        self.assertEqual(height, 400)
        self.assertGreater(width, 400)
        self.assertLess(width, 540)
        # Not resizable: the size hints pin minimum = maximum = the size.
        p_min_size, p_max_size = 16, 32
        self.assertEqual(facts["hint_flags"] & (p_min_size | p_max_size),
                         p_min_size | p_max_size)
        self.assertEqual(facts["min"], (width, height))
        self.assertEqual(facts["max"], (width, height))

        tree = self.session.accessible_tree(proc.pid)
        (frame,) = [n for n in tree if n["name"] == TITLE]
        wx, wy = frame["extents"][:2]
        buttons = [n for n in tree if n["role"] == "push button"]
        self.assertEqual([b["name"] for b in sorted(buttons, key=lambda b: b["extents"][1])],
                         ["Start", "Stop", "Quit", "ReOpen", "Reload", "KILL"])
        labels = [n for n in tree if n["role"] == "label"]
        self.assertEqual([n["name"] for n in labels], ["order:", "version: 1.0 Alpha"])
        (area,) = [n for n in tree if n["role"] == "text"]
        self.assertEqual(area["text"], WELCOME)
        # Nothing has the keyboard focus at start.
        self.assertEqual([n for n in tree if "focused" in n["states"]], [])

        # Two equal columns inside the margin, the output area filling the
        # right one from top to bottom.
        bw = buttons[0]["extents"][2]
        ax, ay, aw, ah = area["extents"]
        self.assertEqual(bw, aw)
        self.assertEqual(ax - wx + aw + SPACING, width)
        self.assertEqual(ay - wy, SPACING)
        self.assertEqual(ah, height - 2 * SPACING)
        for node in buttons + labels:
            self.assertEqual(node["extents"][2], bw, node)
        self.assertEqual(width, 3 * SPACING + 2 * aw)

    def test_first_welcome_line_decides_the_width(self):
        proc = self.launch()
        area = self.session.find(proc.pid, "text")
        ax, _, aw, _ = area["extents"]
        left, right = line_span(self.session, proc.pid, 0)
        # The whole first line shows, with no more than inner margins round it.
        self.assertGreaterEqual(left, ax)
        self.assertLessEqual(right, ax + aw)
        self.assertLess(aw - (right - left), 24)


def line_span(session, pid, line):
    """Left and right screen x of line `line` of the output area, from its
    character extents over AT-SPI."""
    code = textwrap.dedent("""
        import pyatspi, sys
        pid, line = int(sys.argv[1]), int(sys.argv[2])
        def walk(a):
            if a.getRoleName() == "text":
                t = a.queryText()
                s = t.getText(0, -1)
                start = sum(len(l) + 1 for l in s.split("\\n")[:line])
                end = start + len(s.split("\\n")[line])
                first = t.getCharacterExtents(start, pyatspi.DESKTOP_COORDS)
                last = t.getCharacterExtents(end - 1, pyatspi.DESKTOP_COORDS)
                print(first[0], last[0] + last[2])
                return True
            return any(walk(a.getChildAtIndex(i)) for i in range(a.childCount))
        d = pyatspi.Registry.getDesktop(0)
        for i in range(d.childCount):
            app = d.getChildAtIndex(i)
            if app.get_process_id() == pid and walk(app):
                break
    """)
    done = subprocess.run([target.PYTHON, "-c", code, str(pid), str(line)], env=session.env,
                          capture_output=True, text=True, timeout=HANG, check=True)
    left, right = done.stdout.split()
    return int(left), int(right)


# Button, stub program, stub body, last-action text, output text, argv seen.
PRESSES = [
    ("Stop", "systemctl", "exit 0\n", "Last Action: stop Server", STOP_TEXT, "stop nginx"),
    ("ReOpen", "systemctl", "exit 3\n", "Last Action: reopen Server", "exit status 3",
     "restart nginx"),
    ("KILL", "sudo", "exit 0\n", "Last Action: kill nginx Services", KILL_TEXT,
     "killall -KILL nginx"),
    ("KILL", "sudo", "kill -9 $$\n", "Last Action: kill nginx Services",
     "Error: signal: killed", "killall -KILL nginx"),
]


# Qt's platform theme follows the desktop. GNOME's makes Return and Enter
# press a focused button, the default one does not; Qt 6.4's KDE theme
# (chosen only with KDE_SESSION_VERSION) keeps to Space, later ones may not.
DESKTOPS = [
    ("none", {}),
    ("GNOME", {"XDG_CURRENT_DESKTOP": "GNOME"}),
    ("KDE", {"XDG_CURRENT_DESKTOP": "KDE", "KDE_SESSION_VERSION": "5"}),
]


class Pressing(ProgramCase):

    def test_one_click_runs_the_action(self):
        for caption, program, body, label, output, args in PRESSES:
            with self.subTest(caption=caption, body=body):
                self.stubs = Stubs(self.session.runtime)
                self.addCleanup(self.stubs.remove)
                self.stubs.add(program, body)
                proc = self.launch()
                self.session.click(self.button(proc, caption))
                self.wait_texts(proc, label, output)
                self.assertEqual([c[1] for c in self.stubs.calls()], [f"{program} {args}"])
                # A click does not hand the button the keyboard focus.
                self.assertNotIn("focused", self.button(proc, caption)["states"])
                end_program(proc)

    def test_window_grows_with_its_text_and_never_shrinks(self):
        self.stubs.add("systemctl", "exit 0\n")
        self.stubs.add("sudo", "exit 0\n")
        proc = self.launch()
        before = self.session.window_facts(self.wid)
        # The stop text's longest line is wider than the welcome text's.
        self.session.click(self.button(proc, "Stop"))
        self.wait_texts(proc, "Last Action: stop Server", STOP_TEXT)
        def widened():
            facts = self.session.window_facts(self.wid)
            return facts if facts["width"] > before["width"] else None
        grown = wait_for(widened, "the window to widen")
        self.assertEqual(grown["height"], before["height"])
        # Still not resizable, at the new size.
        self.assertEqual(grown["min"], (grown["width"], grown["height"]))
        self.assertEqual(grown["max"], (grown["width"], grown["height"]))
        # A shorter text leaves the room empty.
        self.session.click(self.button(proc, "KILL"))
        self.wait_texts(proc, "Last Action: kill nginx Services", KILL_TEXT)
        after = self.session.window_facts(self.wid)
        self.assertEqual((after["width"], after["height"]), (grown["width"], grown["height"]))
        self.assertEqual(after["min"], grown["min"])

    def test_reload_failure_shows_standard_error(self):
        # What the command wrote, byte for byte, on standard output; in the
        # output area too, except that Qt's text document cannot hold a
        # carriage return (it starts a new block there), so the program shows
        # a stand-in: what counts is that only the line feed breaks a line.
        self.stubs.add("systemctl", "printf 'no such unit\\tnginx\\r\\n' >&2\nexit 1\n")
        proc = self.launch()
        self.session.click(self.button(proc, "Reload"))

        def shown():
            label, output = self.texts(proc)
            return label == "Last Action: reload Server" and output.startswith("no such")
        wait_for(shown, "the reload failure")
        lines = self.texts(proc)[1].split("\n")
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0][:-1], "no such unit\tnginx")
        self.assertEqual(len(lines[0]), len("no such unit\tnginx") + 1, lines)
        self.assertEqual(lines[1], "")
        self.assertEqual(self.stubs.calls()[0][1], "systemctl reload nginx")
        proc.send_signal(signal.SIGTERM)
        self.assertExitsZero(proc)
        self.assertEqual(proc.stdout.read(), b"exit status 1\nno such unit\tnginx\r\n\n")

    def test_failed_start_replaces_its_success_text(self):
        self.stubs.add("systemctl", self.stubs.hold() + "exit 5\n")
        proc = self.launch()
        self.session.click(self.button(proc, "Start"))
        # While the command runs the success text shows ...
        wait_for(lambda: self.stubs.calls(), "the start command")
        self.wait_texts(proc, "Last Action: start Server", START_TEXT)
        # ... and its failure takes the place of it once it ends.
        self.stubs.do_release()
        self.wait_texts(proc, "Last Action: start Server", "exit status 5")
        self.assertEqual(self.stubs.calls()[0][1], "systemctl start nginx")

    def test_presses_during_a_long_action_wait_their_turn(self):
        self.stubs.add("systemctl", '[ "$1" = stop ] && {\n' + self.stubs.hold() + "}\nexit 0\n")
        self.stubs.add("sudo", "exit 0\n")
        proc = self.launch()
        self.session.click(self.button(proc, "Stop"))
        wait_for(self.stubs.calls, "the stop command")
        self.session.click(self.button(proc, "ReOpen"))
        self.session.click(self.button(proc, "KILL"))
        # Held, not dropped and not run beside the waiting action; the
        # window goes on showing the running action's label meanwhile.
        self.wait_texts(proc, "Last Action: stop Server", WELCOME)
        self.assertEqual([c[1] for c in self.stubs.calls()], ["systemctl stop nginx"])
        self.stubs.do_release()
        self.wait_texts(proc, "Last Action: kill nginx Services", KILL_TEXT)
        self.assertEqual([c[1] for c in self.stubs.calls()],
                         ["systemctl stop nginx", "systemctl restart nginx",
                          "sudo killall -KILL nginx"])

    def test_press_on_one_button_release_on_another_fires_neither(self):
        self.stubs.add("systemctl", "exit 0\n")
        self.stubs.add("sudo", "exit 0\n")
        proc = self.launch()
        self.session.move_to(self.button(proc, "Start"))
        self.session.xdotool("mousedown", "1")
        self.session.move_to(self.button(proc, "Stop"))
        self.session.xdotool("mouseup", "1")
        # Input is taken in order: once KILL has run, anything the drag
        # fired would have run before it.
        self.session.click(self.button(proc, "KILL"))
        self.wait_texts(proc, "Last Action: kill nginx Services", KILL_TEXT)
        self.assertEqual([c[1] for c in self.stubs.calls()], ["sudo killall -KILL nginx"])

    def test_keyboard_tab_and_space(self):
        # Without a window manager nothing activates the window: the X input
        # focus is set by hand, as a window manager would on a click.
        for desktop, settings in DESKTOPS:
            with self.subTest(desktop=desktop):
                self.stubs = Stubs(self.session.runtime)
                self.addCleanup(self.stubs.remove)
                self.stubs.add("systemctl", "exit 0\n")
                proc = self.launch(extra_env=settings)
                self.session.xdotool("windowfocus", "--sync", self.wid)
                # Nothing focused at start: the first Tab reaches Start, the
                # second Stop. Return and Enter do nothing on a button (the
                # desktop themes make them press one), and input is taken in
                # order, so a Start fired by them would show in the log
                # before the Stop.
                self.session.xdotool("key", "--delay", "50", "Tab", "Return", "KP_Enter",
                                     "Tab", "space")
                self.wait_texts(proc, "Last Action: stop Server", STOP_TEXT)
                self.assertEqual([c[1] for c in self.stubs.calls()], ["systemctl stop nginx"])
                stop = self.button(proc, "Stop")
                self.assertIn("focused", stop["states"])
                end_program(proc)

    def test_missing_command_names_itself(self):
        # A PATH that holds only an empty folder.
        proc = self.launch(extra_env={"PATH": self.stubs.dir})
        self.session.click(self.button(proc, "Stop"))
        self.wait_texts(proc, "Last Action: stop Server",
                        'exec: "systemctl": executable file not found in $PATH')
        self.session.click(self.button(proc, "KILL"))
        self.wait_texts(proc, "Last Action: kill nginx Services",
                        'Error: exec: "sudo": executable file not found in $PATH')


class Ending(ProgramCase):

    def test_closing_during_a_long_stop(self):
        self.stubs.add("systemctl", self.stubs.hold() + f"echo finished >> '{self.stubs.log}'\n")
        proc = self.launch()
        self.session.click(self.button(proc, "Stop"))
        (pid, args), = wait_for(self.stubs.calls, "the stop command")
        self.assertEqual(args, "systemctl stop nginx")
        # The label shows while the action waits.
        self.wait_texts(proc, "Last Action: stop Server", WELCOME)

        self.session.close_window(self.wid)
        self.assertExitsZero(proc)
        # The program is gone and the command it was waiting for runs on.
        self.assertTrue(procfs.alive(int(pid)), "the stop command was ended with the program")
        self.assertEqual(len(self.stubs.calls()), 1)
        self.assertEqual(proc.stdout.read(), b"")
        self.stubs.do_release()
        wait_for(lambda: len(self.stubs.calls()) == 2, "the stop command to finish")

    def test_termination_signals(self):
        cases = [(signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGINT, True)]
        for sig, during_stop in cases:
            with self.subTest(signal=sig.name, during_stop=during_stop):
                self.stubs = Stubs(self.session.runtime)
                self.addCleanup(self.stubs.remove)
                self.stubs.add("systemctl", self.stubs.hold())
                proc = self.launch()
                if during_stop:
                    self.session.click(self.button(proc, "Stop"))
                    wait_for(self.stubs.calls, "the stop command")
                    self.wait_texts(proc, "Last Action: stop Server", WELCOME)
                proc.send_signal(sig)
                self.assertExitsZero(proc)
                self.assertEqual(proc.stdout.read(), b"")
                if during_stop:
                    pid = int(self.stubs.calls()[0][0])
                    self.assertTrue(procfs.alive(pid))
                    self.stubs.do_release()


if __name__ == "__main__":
    BINARY = suite.binary_argument()
    suite.main(accessibility=True)
