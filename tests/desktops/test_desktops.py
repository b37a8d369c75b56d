"""The real binary under the desktops' own compositors (desktops.py), each
in a 1280x800 Xvfb of its own with real XTEST input: the window opens fixed,
grows with Stop's text, and with outputs larger than the screen stops with
its whole frame, close button and scroll bars included, inside the free
area, as the compositor itself reports it; Tab walks the buttons in order;
its close button ends it; at scales 1.5, 2 and 3 it opens inside the
screen; no window manager or title bar offers to maximize it (on Wayland
the window draws its own title bar where the compositor draws none), no
X11 window manager to resize it, and its fullscreen and maximize are
refused. In a GNOME Wayland session the window
is an X11 client of mutter's XWayland, and a Wayland one where that X
server does not answer.

Usage: /usr/bin/python3 test_desktops.py BINARY [unittest options]
"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite, windows, xinput  # noqa: E402
from xharness.processes import end_program  # noqa: E402
from xharness.session import Session  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.timing import HANG, scaled, wait_for  # noqa: E402
from panel_texts import STOP_TEXT  # noqa: E402

import desktops  # noqa: E402
from desktops import SCREEN, inside  # noqa: E402

BINARY = None
TITLE = "TOLMERAN - Quenlivo"
CAPTIONS = ["Start", "Stop", "Quit", "ReOpen", "Reload", "KILL"]
# How long a compositor may take to pass on input it has before it counts
# as lost, and how often lost input is sent again.
DELIVERY = 5.0
ATTEMPTS = 3
# How long a compositor may take to clear an ended program's window away.
CLEARED = 30.0
# The outputs larger than the screen: lines of so many characters.
LARGE = [(50, 200), (2000, 200)]
# The scales a window opens at: 3 leaves 1280x800 a third of a unit over.
SCALES = ["1.5", "2", "3"]


def nested_x11(desktop):
    """Whether the program is an X11 client of a nested compositor's own X
    server: input goes through the compositor, as on Wayland."""
    return isinstance(desktop, desktops.MutterGnomeWayland)


def draws_its_title_bar(desktop):
    """Whether the window draws its own title bar: on Wayland where the
    compositor draws no frames (KWin does)."""
    return desktop.wayland and not isinstance(desktop, desktops.KWinWayland)


def placed_by_screenshot(desktop):
    """Whether the window's place is read from a screenshot of the output:
    on Wayland, where the compositor offers no other way."""
    return desktop.wayland and not isinstance(desktop, desktops.KWinWayland)


class OnDesktop:
    """The harness's X helpers, aimed at the X server of the desktop's
    windows."""

    def __init__(self, desktop):
        self.x = desktop.x


class Program:
    """The binary on one desktop, its stubs on PATH, its standard error
    (on Wayland its protocol log) in a file."""

    def __init__(self, case, extra_env=None, output=(0, 0), placed=True):
        # placed=False: the window is neither looked for nor waited for.
        self.case, self.session, self.desktop = case, case.session, case.desktop
        # AT-SPI gives extents in units; the screen counts pixels.
        self.scale = float((extra_env or {}).get("QT_SCALE_FACTOR", 1))
        self.stubs = Stubs(self.session.runtime)
        lines, width = output
        data = self.stubs.dir + "/stderr.txt"
        with open(data, "w") as f:
            f.write(("s" * (width - 1) + "\n") * lines)
        self.stubs.add("systemctl", f'[ "$1" = reload ] && {{ cat "{data}" >&2; exit 1; }}\n'
                                    "exit 0\n")
        self.stubs.add("sudo", "exit 0\n")
        env = {k: v for k, v in self.session.env.items()
               if not (self.desktop.wayland and k == "DISPLAY")}
        env.update(self.desktop.program_env())
        env.update(extra_env or {})
        env = {k: v for k, v in env.items() if v is not None}
        env["PATH"] = self.stubs.dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        if placed_by_screenshot(self.desktop):
            # A window of an earlier case, still drawn by a busy compositor,
            # would join this one's box. One still there after that is no
            # window of ours (a click gone astray opened it): the case fails
            # without using up the suite's time.
            wait_for(lambda: self.desktop.screenshot_box(case.free_area()) is None,
                     "the windows of earlier cases to go", timeout=scaled(CLEARED))
        self.log_path = self.session.path(f"client-{id(self)}.log")
        errors = open(self.log_path, "wb")
        try:
            self.proc = self.session.start([BINARY], env=env, die_with_us=False,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=errors)
        finally:
            errors.close()
        case.addCleanup(self.stubs.remove)
        case.addCleanup(end_program, self.proc)
        self.pid = self.proc.pid
        self.session.find(self.pid, "label", "version: 1.0 Alpha")
        self.wid = None if self.desktop.wayland or not placed else \
            self.desktop.find_window(self.pid)
        # The window settles where its compositor puts it.
        self.unplaced = self.last_seen = None
        if not placed:
            return
        try:
            wait_for(self._placed, "the window to be placed")
        except AssertionError as failure:
            case.fail(f"{failure}: {self.unplaced}")

    # A case that makes several programs ends each as its part ends, failed
    # or not.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        end_program(self.proc)

    def tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-3000:].decode(errors="replace")

    def _placed(self):
        # Placed once two readings agree: some compositors (mutter) map a
        # window at the corner and move it to its place a moment later.
        try:
            frame = self.frame()
        except (AssertionError, KeyError, ValueError) as failure:
            self.unplaced = repr(failure)
            self.last_seen = None
            return None
        settled = frame == self.last_seen
        self.last_seen = frame
        if not settled:
            self.unplaced = f"still moving: {frame}"
            time.sleep(0.2)
        return frame if settled else None

    # What the client itself sent (Wayland): its window geometry and size.
    def requests(self, message):
        pattern = re.compile(rf"-> \w+@\d+\.{message}\((.*)\)")
        with open(self.log_path, errors="replace") as f:
            return [m.group(1) for m in map(pattern.search, f) if m]

    def key_presses(self):
        with open(self.log_path, errors="replace") as f:
            return sum(1 for line in f
                       if re.search(r"wl_keyboard@\d+\.key\(\d+, \d+, \d+, 1\)", line))

    def pointer_presses(self):
        with open(self.log_path, errors="replace") as f:
            return sum(1 for line in f
                       if re.search(r"wl_pointer@\d+\.button\(\d+, \d+, 272, 1\)", line))

    def fixed_size(self):
        """(minimum, maximum) size the window asks for."""
        if self.desktop.wayland:
            sizes = [tuple(int(v) for v in self.requests(m)[-1].split(", "))
                     for m in ("set_min_size", "set_max_size")]
            return sizes[0], sizes[1]
        facts = windows.window_facts(OnDesktop(self.desktop), self.wid)
        return facts["min"], facts["max"]

    def frame(self):
        """(frame rectangle, title bar height, content origin) as the
        compositor shows the window."""
        d = self.desktop
        if not d.wayland:
            (x, y, w, h), top = d.frame(self.wid)
            return (x, y, w, h), top, None
        if isinstance(d, desktops.KWinWayland):
            frame, client, _, _, _ = d.windows()[TITLE]
            return frame, client[1] - frame[1], client[:2]
        # The client draws its frame itself (the window's own title bar, and
        # Qt's borders where Qt draws one): the window geometry it sets is
        # the frame; the screenshot must show all of it. A window still growing
        # sets its next geometry while the screenshot is taken: a reading
        # counts once the geometry is the same before and after it.
        def set_geometry():
            return tuple(int(v) for v in self.requests("set_window_geometry")[-1].split(", "))

        deadline = time.monotonic() + scaled(10)
        while True:
            before = set_geometry()
            box = d.screenshot_box(self.case.free_area())
            after = set_geometry()
            if before == after and box is not None and box[2:] == after[2:] \
                    or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.case.assertIsNotNone(box, "the compositor shows no window")
        self.case.assertEqual(box[2:], after[2:], "the compositor shows only part of "
                              f"the window: {box} of {after}")
        content = tuple(int(v) for v in self.requests("set_min_size")[-1].split(", "))
        side = (after[2] - content[0]) // 2
        top = after[3] - content[1] - side
        return box, top, (box[0] + side, box[1] + top)

    def content_origin(self):
        if not self.desktop.wayland:
            d = self.desktop.x()
            try:
                origin = d.create_resource_object("window", self.wid).translate_coords(
                    d.screen().root, 0, 0)
                return -origin.x, -origin.y
            finally:
                d.close()
        return self.frame()[2]

    def click_at(self, x, y, on_client=True):
        """A real click at screen (x, y); on Wayland, where it falls on the
        client (not on the compositor's own title bar), proved to have
        reached it, sent again while it did not."""
        self.click_where(lambda: (x, y), on_client)

    def click_where(self, where, on_client=True):
        """click_at() the screen point `where()` gives, asked afresh at each
        try: a compositor may still move a window it placed."""
        for attempt in range(ATTEMPTS):
            x, y = where()
            before = self.pointer_presses() if self.desktop.wayland else 0
            self.session.xdotool("mousemove", "--sync", x + attempt, y)
            if nested_x11(self.desktop):
                # The pointer must have come through the compositor first.
                try:
                    wait_for(lambda: self.desktop.pointer() == (x + attempt, y),
                             "the pointer to arrive", timeout=scaled(DELIVERY))
                except AssertionError:
                    print(f"[desktops] the pointer never reached ({x}, {y}); again",
                          file=sys.stderr, flush=True)
                    continue
            self.session.xdotool("click", "1")
            if not (self.desktop.wayland and on_client):
                return
            try:
                wait_for(lambda: self.pointer_presses() > before, "the click to arrive",
                         timeout=scaled(DELIVERY))
                return
            except AssertionError:
                print(f"[desktops] a click at ({x}, {y}) never reached the program; again",
                      file=sys.stderr, flush=True)
        self.case.fail(f"no click at ({x}, {y}) reached the program:\n{self.tail()}")

    def title_bar(self):
        """The screen rectangle of the title bar the window draws itself."""
        bx, by, bw, bh = self.session.find(self.pid, "filler", TITLE)["extents"]
        ox, oy = self.content_origin()
        return (ox + int(bx * self.scale), oy + int(by * self.scale), int(bw * self.scale),
                int(bh * self.scale))

    def close_button(self):
        """The middle of the close button on the screen: the square at the
        right end of the window's own title bar, or the compositor's."""
        if draws_its_title_bar(self.desktop):
            x, y, w, h = self.title_bar()
            return x + w - h // 2, y + h // 2
        (x, y, w, _), top, _ = self.frame()
        return x + w - self.desktop.close_from_right, y + top // 2

    def click(self, caption):
        """A click in the middle of a button; AT-SPI gives its extents on
        the screen on X11, within the window's content on Wayland."""
        def middle():
            bx, by, bw, bh = self.session.find(self.pid, "push button", caption)["extents"]
            ox, oy = self.content_origin() if self.desktop.wayland else (0, 0)
            return ox + int((bx + bw / 2) * self.scale), oy + int((by + bh / 2) * self.scale)
        self.click_where(middle)

    def tab(self):
        """One Tab key, proved to have reached the program."""
        if nested_x11(self.desktop):
            self.nested_tab()
            return
        if not self.desktop.wayland:
            window = self.session.xconn.create_resource_object("window", self.wid)
            xinput.type_into(self.session, window, ["Tab"])
            return
        for attempt in range(ATTEMPTS):
            before = self.key_presses()
            self.session.xdotool("key", "Tab")
            try:
                wait_for(lambda: self.key_presses() > before, "the Tab to arrive",
                         timeout=scaled(DELIVERY))
                return
            except AssertionError:
                continue
        self.case.fail(f"no Tab reached the program:\n{self.tail()}")

    def nested_tab(self):
        """A Tab through the nested compositor into its X server, seen
        there by a witness of the window's key presses."""
        witness = xinput.KeyWitness(OnDesktop(self.desktop), self.wid)
        try:
            for attempt in range(ATTEMPTS):
                before = len(witness.presses())
                self.session.xdotool("key", "Tab")
                try:
                    wait_for(lambda: len(witness.presses()) > before, "the Tab to arrive",
                             timeout=scaled(DELIVERY))
                    return
                except AssertionError:
                    continue
        finally:
            witness.close()
        self.case.fail(f"no Tab reached the program:\n{self.tail()}")

    def focused(self):
        for node in self.session.accessible_tree(self.pid):
            if "focused" in node["states"] and node["role"] in ("push button", "text"):
                return node["name"] if node["role"] == "push button" else "output"
        return None

    def scroll_bars(self):
        tree = self.session.accessible_tree(self.pid)
        return sorted("horizontal" if n["extents"][2] > n["extents"][3] else "vertical"
                      for n in tree if n["role"] == "scroll bar" and "showing" in n["states"])

    def output(self):
        return self.session.panel_texts(self.pid)[1]


class DesktopCase(unittest.TestCase):
    """One session and desktop for the class; a fresh program per test."""
    desktop_class = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session(screen=f"{SCREEN[0]}x{SCREEN[1]}x24")
        cls.addClassCleanup(cls.session.close)
        cls.desktop = cls.desktop_class(cls.session)
        cls.addClassCleanup(cls.desktop.stop)
        cls.desktop.start()
        if not cls.desktop.wayland:
            cls.desktop.add_panel()

    def free_area(self):
        d = self.desktop
        if isinstance(d, desktops.KWinWayland):
            return next(iter(d.windows().values()))[2]
        if isinstance(d, desktops.Weston):
            return (0, d.panel, SCREEN[0], SCREEN[1] - d.panel)
        if d.wayland:
            return (0, 0) + SCREEN
        return d.free_area()

    def log(self, text):
        print(f"[{self.desktop.name}] {text}", file=sys.stderr, flush=True)

    def assertOnScreen(self, program, when):
        frame, _, _ = program.frame()
        area = self.free_area()
        self.log(f"{when}: frame {frame}, free area {area}")
        self.assertTrue(inside(frame, area), f"{when}: frame {frame} leaves the free area {area}")
        return frame

    def test_opens_fixed_and_grows_with_stop(self):
        program = Program(self)
        minimum, maximum = program.fixed_size()
        self.assertEqual(minimum, maximum)
        first = self.assertOnScreen(program, "opened")
        program.click("Stop")
        wait_for(lambda: program.output() == STOP_TEXT, "Stop's text")
        wait_for(lambda: program.fixed_size()[0][0] > minimum[0], "the window to widen")
        minimum2, maximum2 = program.fixed_size()
        self.assertEqual(minimum2, maximum2)
        self.assertGreaterEqual(minimum2[1], minimum[1])
        grown = self.assertOnScreen(program, "after Stop")
        self.assertGreater(grown[2], first[2])

    def test_larger_than_the_screen_stays_on_it(self):
        for lines, width in LARGE:
            with self.subTest(lines=lines, width=width):
                with Program(self, output=(lines, width)) as program:
                    if self.desktop.name == "none":
                        # Nobody keeps it there: growth must bring it back.
                        self.session.xdotool("windowmove", "--sync", program.wid, 700, 300)
                    frame = self.reload_past_the_screen(program, lines, width)
                    self.assertGreater(frame[2], SCREEN[0] * 0.9)

    def test_a_frame_told_late_bounds_the_growth(self):
        # Extents a window manager sets only once the window is up (the test
        # sets them itself, where none runs) bound the growth from then on.
        if self.desktop.name != "none":
            self.skipTest("sets a frame where no window manager does")
        from Xlib import X, Xatom
        lines, width = LARGE[0]
        with Program(self, output=(lines, width)) as program:
            # Where that frame would be on the screen: Qt, without a window
            # manager to ask, knows of no frame to move.
            self.session.xdotool("windowmove", "--sync", program.wid, 8, 40)
            d = self.desktop.x()
            try:
                window = d.create_resource_object("window", program.wid)
                window.change_property(d.intern_atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL, 32,
                                       [8, 8, 40, 8], X.PropModeReplace)
                d.sync()
            finally:
                d.close()
            self.reload_past_the_screen(program, lines, width)
            self.assertEqual(program.frame()[1], 40)

    def reload_past_the_screen(self, program, lines, width):
        """Reload's `lines` of `width`: both scroll bars show, and the whole
        frame stays in the free area. Returns the frame."""
        program.click("Reload")
        wait_for(lambda: program.output().count("\n") >= lines, "Reload's text")
        wait_for(lambda: program.scroll_bars() == ["horizontal", "vertical"],
                 "both scroll bars")
        frame = self.assertOnScreen(program, f"{lines} x {width} at scale {program.scale}")
        if not self.desktop.wayland:
            # The scroll bars, as AT-SPI places them on the screen, in units.
            area = self.free_area()
            for bar in self.session.accessible_tree(program.pid):
                if bar["role"] == "scroll bar":
                    x, y, w, h = bar["extents"]
                    left, top = int(x * program.scale), int(y * program.scale)
                    shown = (left, top, int((x + w) * program.scale) - left,
                             int((y + h) * program.scale) - top)
                    self.assertTrue(inside(shown, area), bar)
        return frame

    def test_tab_order_then_the_close_button(self):
        program = Program(self)
        seen = []
        for _ in range(len(CAPTIONS) + 1):
            program.tab()
            wait_for(lambda: program.focused() not in (None, *seen[-1:]), "the focus to move")
            seen.append(program.focused())
        self.assertEqual(seen, CAPTIONS + ["output"])
        if self.desktop.name == "none":
            return  # no frame, no close button
        self.click_close(program, *program.close_button())

    def click_close(self, program, x, y):
        # On Wayland a click on the compositor's title bar never reaches
        # the program.
        program.click_at(x, y, on_client=draws_its_title_bar(self.desktop))
        try:
            self.assertEqual(program.proc.wait(HANG), 0)
        except subprocess.TimeoutExpired:
            self.fail(f"a click at ({x}, {y}) did not close the window:\n{program.tail()}")

    def test_scaled_opens_within_the_screen(self):
        for scale in SCALES:
            with self.subTest(scale=scale):
                with Program(self, extra_env={"QT_SCALE_FACTOR": scale}) as program:
                    self.assertOnScreen(program, f"at scale {scale}")

    def test_scaled_larger_than_the_screen_stays_on_it(self):
        # On X11 a window at these scales stands and is sized in whole
        # units; on Wayland it cannot take the free area there (Qt 6.4
        # cannot hit a compositor's maximized size exactly): it must stay on
        # the screen wherever the compositor placed it.
        for scale in SCALES[:2]:
            for lines, width in LARGE:
                with self.subTest(scale=scale, lines=lines, width=width):
                    with Program(self, extra_env={"QT_SCALE_FACTOR": scale},
                                 output=(lines, width)) as program:
                        self.reload_past_the_screen(program, lines, width)
                        self.assertIsNone(program.proc.poll(), program.tail())

    def test_fullscreen_and_maximize_are_refused(self):
        if self.desktop.name in ("none", "mutter-wayland", "weston"):
            self.skipTest("nobody here to ask it of the window")
        program = Program(self)
        before = program.frame()[0]
        for state in ("fullscreen", "maximized_vert,maximized_horz"):
            with self.subTest(state=state):
                if isinstance(self.desktop, desktops.KWinWayland):
                    code = ("c.fullScreen = true;" if state == "fullscreen"
                            else "c.setMaximize(true, true);")
                    self.desktop.windows(code)
                else:
                    self.wmctrl(program, f"add,{state}")
                    # The window manager takes requests in order: once the
                    # next is done, so is this one, refused or carried out.
                    self.wmctrl(program, "toggle,above")
                    wait_for(lambda: self.states(program, "ABOVE"), "the next request")
                    self.wmctrl(program, "toggle,above")
                try:
                    wait_for(lambda: program.frame()[0] == before and not self.states(program),
                             f"the window to stay as it was ({before})")
                except AssertionError as failure:
                    self.fail(f"{failure}: frame {program.frame()[0]}, states "
                              f"{self.states(program)}")
        end_program(program.proc)

    def test_offers_no_maximize(self):
        if self.desktop.name == "none":
            self.skipTest("no frame to offer it")
        program = Program(self)
        own = [n for n in self.session.accessible_tree(program.pid)
               if n["role"] == "filler" and n["name"] == TITLE]
        self.assertEqual(len(own), 1 if draws_its_title_bar(self.desktop) else 0, own)
        if draws_its_title_bar(self.desktop):
            self.own_title_bar_offers_no_maximize(program)
        elif isinstance(self.desktop, desktops.KWinWayland):
            self.assertFalse(self.desktop.windows()[TITLE][4], "KWin offers to maximize it")
        else:
            self.x11_offers_no_maximize(program)
        end_program(program.proc)

    def own_title_bar_offers_no_maximize(self, program):
        # Just left of the close button, where title bars keep maximize
        # (Qt's own among them), the window's own has minimize.
        x, y, w, h = program.title_bar()
        program.click_at(x + w // 4, y + h // 2)
        wait_for(lambda: program.requests("move"), "a move asked of the compositor")
        program.click_at(x + w - h - 3, y + h // 2)
        wait_for(lambda: program.requests("set_minimized") or program.requests("set_maximized"),
                 "the click to reach the title bar")
        self.assertEqual(program.requests("set_maximized"), [])
        self.assertEqual(program.requests("set_minimized"), [""])

    def x11_offers_no_maximize(self, program):
        from Xlib import X
        d = self.desktop.x()
        try:
            win = d.create_resource_object("window", program.wid)
            atom = d.intern_atom("_NET_WM_ALLOWED_ACTIONS")
            # Set by the window manager once it manages the window.
            prop = wait_for(lambda: win.get_full_property(atom, X.AnyPropertyType),
                            "the allowed actions")
            actions = [d.get_atom_name(a) for a in prop.value]
        finally:
            d.close()
        self.log(f"allowed actions: {actions}")
        # Full screen some offer all the same (xfwm4): that request is
        # refused, see test_fullscreen_and_maximize_are_refused.
        self.assertIn("_NET_WM_ACTION_CLOSE", actions)
        self.assertEqual([a for a in actions if any(w in a for w in ("MAXIMIZE", "RESIZE"))],
                         [])

    def test_x11_first_wayland_where_x11_fails(self):
        if not nested_x11(self.desktop):
            self.skipTest("a GNOME Wayland session's own case")
        # Found on mutter's XWayland (Program finds it there): an X11 client.
        program = Program(self, extra_env={"WAYLAND_DEBUG": "client"})
        self.assertEqual(program.requests("get_toplevel"), [], program.tail())
        end_program(program.proc)
        # An X display that does not answer: the window opens on Wayland.
        number = 600
        while os.path.exists(f"/tmp/.X11-unix/X{number}") or \
                os.path.exists(f"/tmp/.X{number}-lock"):
            number += 1
        program = Program(self, extra_env={"WAYLAND_DEBUG": "client", "DISPLAY": f":{number}"},
                          placed=False)
        wait_for(lambda: program.requests("get_toplevel"), "a Wayland toplevel")
        self.assertIsNone(program.proc.poll(), program.tail())
        # X11 was the program's trial, not the user's choice: nothing said.
        with open(program.log_path, errors="replace") as f:
            said = [line for line in f if "qt.qpa" in line or "platform plugin" in line]
        self.assertEqual(said, [])
        end_program(program.proc)

    def wmctrl(self, program, change):
        subprocess.run(["wmctrl", "-i", "-r", str(program.wid), "-b", change],
                       env=self.desktop.x_env(), check=True, timeout=HANG)

    def states(self, program, *words):
        """The states of `words` (fullscreen or maximized unless given) the
        compositor has the window in."""
        if isinstance(self.desktop, desktops.KWinWayland):
            return self.desktop.windows()[TITLE][3]
        words = words or ("FULLSCREEN", "MAXIMIZED")
        from Xlib import X
        d = self.desktop.x()
        try:
            win = d.create_resource_object("window", program.wid)
            prop = win.get_full_property(d.intern_atom("_NET_WM_STATE"), X.AnyPropertyType)
            names = [d.get_atom_name(a) for a in (prop.value if prop else [])]
            return [n for n in names if any(w in n for w in words)]
        finally:
            d.close()


# One case class for each desktop this machine can run: Desktop_xfwm4, ...
LACKING = {}
for _desktop in desktops.DESKTOPS:
    _name = "Desktop_" + _desktop.name.replace("-", "_")
    if desktops.missing(_desktop):
        LACKING[_name] = f"{_desktop.name} needs {', '.join(desktops.missing(_desktop))}"
        continue
    globals()[_name] = type(_name, (DesktopCase,), {"desktop_class": _desktop})
del DesktopCase


if __name__ == "__main__":
    BINARY = suite.binary_argument()
    # Named alone (one CTest test a desktop), a desktop this machine cannot
    # run is a skip; run whole, the suite tries the others.
    named = [a.split(".")[0] for a in sys.argv[1:] if a.startswith("Desktop_")]
    lacking = [LACKING[n] for n in named if n in LACKING]
    if not named and LACKING:
        print("not tried: " + "; ".join(LACKING.values()), file=sys.stderr)
    suite.main(accessibility=True, lacking=lacking)
