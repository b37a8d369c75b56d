"""The real binary as a Wayland client: weston 10 with its X11 backend inside
an Xvfb of the suite's own, so XTEST input (xdotool) reaches the program
through the compositor. What the program asks of the compositor is read from
its own protocol log (WAYLAND_DEBUG=client); what it shows, over AT-SPI.

Usage: /usr/bin/python3 test_wayland.py BINARY [unittest options]
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite, wayland  # noqa: E402
from xharness.processes import end_program  # noqa: E402
from xharness.suite import SessionCase  # noqa: E402
from xharness.timing import HANG, scaled, wait_for  # noqa: E402
from panel_texts import START_TEXT, STOP_TEXT, WELCOME  # noqa: E402

BINARY = None
SLOW_FRAME_THREAD = os.environ.get("SLOW_FRAME_THREAD", "")
LET_GO = "slow_frame_thread: let go"  # the shim's line once it has let one go
TITLE = "TOLMERAN - Quenlivo"
APP_ID = "org.tolmeran.Tolmeran"
SOCKET = "wayland-tolmeran-test"
OUTPUT = (1200, 900)
LEFT = 272  # BTN_LEFT, as wl_pointer.button names it
# How long the compositor may take to pass on input it has, before it
# counts as lost; and how often lost input is sent again.
DELIVERY = 5.0
ATTEMPTS = 3

# One line of the client's protocol log: "[stamp]  -> object@id.message(args)"
# for a request it sends, without the arrow for an event it receives.
LINE = re.compile(r"^\[\s*[\d.]+\]\s+(->\s+)?(\w+)@(\d+)\.(\w+)\((.*)\)\s*$")


class ProtocolLog:
    """What the client's WAYLAND_DEBUG=client log says about its toplevel."""

    def __init__(self, path):
        self.path = path

    def messages(self):
        """[(sent, interface, id, message, args)] in log order."""
        with open(self.path, errors="replace") as f:
            found = []
            for line in f:
                m = LINE.match(line)
                if m:
                    found.append((bool(m.group(1)), m.group(2), int(m.group(3)), m.group(4),
                                  m.group(5)))
            return found

    def toplevel(self):
        """The ids of the wl_surface and xdg_toplevel of the window, or None."""
        surface = xdg_surface = None
        for sent, iface, _, message, args in self.messages():
            if sent and message == "get_xdg_surface":
                xdg_surface, surface = re.findall(r"@(\d+)", args)[:2]
            elif sent and message == "get_toplevel" and xdg_surface:
                return int(surface), int(re.search(r"@(\d+)", args).group(1))
        return None

    def requests(self, message, iface="xdg_toplevel"):
        """The argument texts of every `message` the client sent to `iface`."""
        return [args for sent, i, _, m, args in self.messages()
                if sent and i == iface and m == message]

    def sizes(self, message):
        return [tuple(int(v) for v in args.split(", ")) for args in self.requests(message)]

    def committed_sizes(self):
        """The buffer size of each commit of the window's surface."""
        surface, _ = self.toplevel() or (None, None)
        buffers, attached, sizes = {}, None, []
        for sent, iface, oid, message, args in self.messages():
            if not sent:
                continue
            if iface == "wl_shm_pool" and message == "create_buffer":
                m = re.match(r"new id wl_buffer@(\d+), \d+, (\d+), (\d+),", args)
                buffers[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
            elif iface == "wl_surface" and oid == surface and message == "attach":
                m = re.match(r"wl_buffer@(\d+)", args)
                attached = buffers.get(int(m.group(1))) if m else None
            elif iface == "wl_surface" and oid == surface and message == "commit" and attached:
                sizes.append(attached)
        return sizes

    def pointer_positions(self):
        """Surface-local (x, y) of each pointer enter and motion on the
        window, in log order."""
        surface, _ = self.toplevel() or (None, None)
        found, inside = [], False
        for sent, iface, _, message, args in self.messages():
            if sent or iface != "wl_pointer":
                continue
            if message == "enter":
                m = re.match(r"\d+, wl_surface@(\d+), ([\d.-]+), ([\d.-]+)", args)
                inside = bool(m) and int(m.group(1)) == surface
                if inside:
                    found.append((float(m.group(2)), float(m.group(3))))
            elif message == "leave":
                inside = False
            elif message == "motion" and inside:
                _, x, y = args.split(", ")
                found.append((float(x), float(y)))
        return found

    def pointer_buttons(self):
        """(button, state) of each wl_pointer.button the client received
        while the pointer was on the window, in log order: 272 is the left
        button, state 1 a press and 0 a release."""
        surface, _ = self.toplevel() or (None, None)
        found, inside = [], False
        for sent, iface, _, message, args in self.messages():
            if sent or iface != "wl_pointer":
                continue
            if message == "enter":
                inside = bool(re.match(rf"\d+, wl_surface@{surface},", args))
            elif message == "leave":
                inside = False
            elif message == "button" and inside:
                _, _, button, state = (int(v) for v in args.split(", "))
                found.append((button, state))
        return found


class WaylandCase(SessionCase):
    """One Xvfb, session bus and weston for the module; a fresh program per
    test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.weston_log = open(os.path.join(cls.session.runtime, "weston.log"), "wb")
        cls.addClassCleanup(cls.weston_log.close)
        # No panel: the whole output is free for the window.
        config = os.path.join(cls.session.runtime, "weston.ini")
        with open(config, "w") as f:
            f.write("[core]\nidle-time=0\n[shell]\npanel-position=none\n")
        cls.session.start(["weston", "--backend=x11-backend.so", f"--socket={SOCKET}",
                           f"--width={OUTPUT[0]}", f"--height={OUTPUT[1]}", f"--config={config}"],
                          stdout=cls.weston_log, stderr=cls.weston_log)
        path = os.path.join(cls.session.runtime, SOCKET)
        wait_for(lambda: os.path.exists(path), "weston's socket")
        cls.weston_window = wait_for(cls._weston_window, "weston's X window")
        # The program is started only once weston answers a client's first
        # exchange in full, with the globals a toplevel window needs.
        wait_for(lambda: wayland.serves(path, ("wl_compositor", "wl_shm", "wl_seat",
                                               "wl_output", "xdg_wm_base")),
                 "weston to answer a client")

    @classmethod
    def _weston_window(cls):
        d = cls.session.x()
        try:
            # The only window of the output's size on this display.
            for win in d.screen().root.query_tree().children:
                geometry = win.get_geometry()
                if (geometry.width, geometry.height) == OUTPUT and \
                        win.get_attributes().map_state:
                    return win.id
        finally:
            d.close()
        return None

    def setUp(self):
        self.stubs = tempfile.mkdtemp(prefix="stubs-", dir=self.session.runtime)
        self.addCleanup(shutil.rmtree, self.stubs, True)
        self.calls = os.path.join(self.stubs, "calls.log")
        for name in ("systemctl", "sudo"):
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho \"{name} $*\" >> '{self.calls}'\n")
            os.chmod(path, 0o755)

    def launch(self, **extra_env):
        """Starts the program as a Wayland client only (no DISPLAY), with
        `extra_env` too, waits for its window and returns the process;
        self.log is its protocol log."""
        env = {k: v for k, v in self.session.env.items() if k != "DISPLAY"}
        env.update(WAYLAND_DISPLAY=SOCKET, QT_QPA_PLATFORM="wayland", WAYLAND_DEBUG="client",
                   PATH=self.stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                   **extra_env)
        path = os.path.join(self.stubs, "client.log")
        errors = open(path, "wb")
        self.addCleanup(errors.close)
        proc = self.session.start([BINARY], env=env, die_with_us=False, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=errors)
        self.addCleanup(end_program, proc)
        self.log = ProtocolLog(path)
        try:
            wait_for(lambda: self.log.committed_sizes(), "the window's first frame")
            self.session.find(proc.pid, "label", "version: 1.0 Alpha")
        except AssertionError as failure:
            self.fail(f"{failure}; its log ends:\n{self.tail()}")
        self.origin = self.find_origin(proc)
        return proc

    def tail(self):
        with open(self.log.path, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def find_origin(self, proc):
        """Where the window's surface lies on the display: weston places it
        at random, so the pointer sweeps the output until the client hears
        of it, at surface-local coordinates. A motion that arrives late may
        belong to an earlier point of the sweep, so a second point nearby
        must then arrive where that origin puts it."""
        step = 150  # smaller than the window
        for y in range(step // 2, OUTPUT[1], step):
            for x in range(step // 2, OUTPUT[0], step):
                if proc.poll() is not None:
                    self.fail(f"the program ended with {proc.returncode}:\n{self.tail()}")
                seen = self.move(x, y)
                if seen:
                    origin = round(x - seen[0]), round(y - seen[1])
                    if self.pointer_reaches(origin[0] + round(seen[0]) + 7,
                                            origin[1] + round(seen[1]) + 5, origin):
                        return origin
        self.fail("the pointer never reached the window")

    def move(self, x, y):
        """Moves the pointer to root (x, y); returns where the client saw it
        arrive on its surface, or None when it did not (outside, or already
        there)."""
        before = len(self.log.pointer_positions())
        if self.session.pointer() == (x, y):
            return None
        self.session.xdotool("mousemove", "--sync", x, y)
        try:
            # A short wait: outside the window nothing ever comes.
            wait_for(lambda: len(self.log.pointer_positions()) > before, "the pointer",
                     timeout=scaled(0.3))
        except AssertionError:
            return None
        return self.log.pointer_positions()[-1]

    def pointer_reaches(self, x, y, origin, timeout=scaled(DELIVERY)):
        """Moves the pointer to root (x, y), on the window, and waits until
        the client has it there; False when it never does."""
        want = (x - origin[0], y - origin[1])
        if self.session.pointer() != (x, y):
            self.session.xdotool("mousemove", "--sync", x, y)
        try:
            wait_for(lambda: self.log.pointer_positions()[-1:] == [want],
                     f"the pointer at {want} on the surface", timeout=timeout)
            return True
        except AssertionError:
            return False

    def geometry(self):
        """The last window geometry the client set: (width, height)."""
        args = self.log.requests("set_window_geometry", "xdg_surface")[-1]
        return tuple(int(v) for v in args.split(", ")[2:])

    def decoration(self):
        """(left, top) of the content inside the surface, where Qt draws a
        title bar above it and an equal border on the other three sides."""
        width, height = self.geometry()
        content_w, content_h = self.log.sizes("set_min_size")[-1]
        side = (width - content_w) // 2
        return side, height - content_h - side

    def title_bar(self, proc):
        """The extents, within the surface, of the title bar the window
        draws itself (weston draws no frames); named as the window."""
        return self.session.find(proc.pid, "filler", TITLE, timeout=scaled(2))["extents"]

    def click_close(self, proc):
        """A click in the middle of the close button, the square at the
        right end of the title bar."""
        _, _, width, height = self.title_bar(proc)
        self.click_at(width - height // 2, height // 2)

    def click_at(self, x, y, repeat=1):
        """Real clicks at surface-local (x, y), each proved to have reached
        the client. Weston's X11 backend, on a loaded machine, now and then
        loses input: a pointer move or a click the client never hears of is
        sent again (and said so); one it heard of never is, so an effect
        already seen cannot be repeated."""
        ox, oy = self.origin
        for attempt in range(ATTEMPTS):
            if self.pointer_reaches(ox + x, oy + y, self.origin):
                break
            # Off and back: a move to where the pointer already is sends nothing.
            self.log_step(f"the pointer never reached ({x}, {y}) on the surface; moving again")
            self.session.xdotool("mousemove", "--sync", ox + x + 1, oy + y)
        else:
            self.fail(f"the pointer never reached ({x}, {y}) on the surface:\n{self.tail()}")
        before = len(self.log.pointer_buttons())

        def presses():
            return self.log.pointer_buttons()[before:].count((LEFT, 1))
        for attempt in range(ATTEMPTS):
            if attempt:
                self.log_step(f"no press of the click at ({x}, {y}) reached the program; "
                              "clicking again")
            self.session.xdotool("click", "--repeat", repeat, "--delay", 80, "1")
            try:
                # Only the presses: a press that begins a compositor grab (a
                # move by the title bar) has its release go to weston.
                wait_for(lambda: presses() >= repeat, "the click's presses",
                         timeout=scaled(DELIVERY))
                return
            except AssertionError:
                if presses():
                    self.log_step(f"{presses()} of {repeat} presses at ({x}, {y}) reached the "
                                  "program; none sent again")
                    return
        self.fail(f"no press of the click at ({x}, {y}) reached the program in {ATTEMPTS} "
                  f"tries; its log ends:\n{self.tail()}")

    def log_step(self, text):
        print(f"[{self.id().split('.')[-1]}] {text}", file=sys.stderr, flush=True)

    def click(self, proc, caption):
        """A click in the middle of a button; AT-SPI gives its extents
        within the window's content on Wayland."""
        x, y, w, h = self.session.find(proc.pid, "push button", caption)["extents"]
        left, top = self.decoration()
        self.click_at(left + x + w // 2, top + y + h // 2)

    def wait_texts(self, proc, label, output):
        try:
            wait_for(lambda: self.session.panel_texts(proc.pid) == (label, output),
                     f"label {label!r} and output {output!r}")
        except AssertionError:
            self.assertEqual(self.session.panel_texts(proc.pid), (label, output))

    def called(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def assertExitsZero(self, proc):
        try:
            status = proc.wait(HANG)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end; the buttons it received: "
                      f"{self.log.pointer_buttons()}; its log ends:\n{self.tail()}")
        self.assertEqual(status, 0, self.tail())


class Window(WaylandCase):

    def test_opens_fixed_size_with_title_and_app_id(self):
        proc = self.launch()
        self.assertEqual(self.log.requests("set_title"), [f'"{TITLE}"'])
        self.assertEqual(self.log.requests("set_app_id"), [f'"{APP_ID}"'])
        (minimum,), (maximum,) = self.log.sizes("set_min_size"), self.log.sizes("set_max_size")
        self.assertEqual(minimum, maximum)
        # The panel is 400 units high, under the window's own title bar
        # across its top; wider than 400, as the welcome text's first line
        # needs.
        width, height = minimum
        bar = self.title_bar(proc)
        self.assertEqual(bar[:3], [0, 0, width])
        self.assertEqual(height, 400 + bar[3])
        self.assertGreater(width, 400)
        self.assertLess(width, 560)
        # What reaches the screen is that size and nothing else: Qt draws
        # no frame of its own.
        self.assertEqual(self.decoration(), (0, 0))
        self.assertEqual(self.log.committed_sizes()[-1], self.geometry())
        self.assertEqual(self.geometry(), (width, height))
        self.assertEqual(self.log.requests("set_maximized"), [])
        self.assertEqual(self.log.requests("set_fullscreen"), [])

    def test_the_title_bar_offers_no_maximize(self):
        """The title moves the window and a double click on it does nothing;
        just left of the close button, where title bars keep maximize (Qt's
        own among them), the window minimizes. None of it maximizes."""
        proc = self.launch()
        (size,) = self.log.sizes("set_min_size")
        _, _, width, height = self.title_bar(proc)
        with self.subTest("double click on the title"):
            self.click_at(width // 4, height // 2, repeat=2)
        with self.subTest("a press on the title"):
            self.click_at(width // 2, height // 2)
            wait_for(lambda: self.log.requests("move"), "a move asked of the compositor")
        with self.subTest("just left of the close button"):
            self.click_at(width - height - 3, height // 2)
            wait_for(lambda: self.log.requests("set_minimized") or
                     self.log.requests("set_maximized"), "the click to reach the title bar")
            self.assertEqual(self.log.requests("set_minimized"), [""])
        self.assertEqual(self.log.requests("set_maximized"), [])
        self.assertIsNone(proc.poll(), self.tail()[-600:])
        sized = [args for sent, i, _, m, args in self.log.messages()
                 if not sent and i == "xdg_toplevel" and m == "configure"
                 and not args.startswith("0, 0,")]
        self.assertEqual(sized, [])
        self.assertEqual(self.log.sizes("set_min_size")[-1], size)
        self.assertEqual(self.log.sizes("set_max_size")[-1], size)


class Input(WaylandCase):

    def test_click_and_space_run_their_actions_and_the_window_grows(self):
        proc = self.launch()
        first = self.log.committed_sizes()[-1]
        (minimum,) = self.log.sizes("set_min_size")
        self.click(proc, "Stop")
        self.wait_texts(proc, "Last Action: stop Server", STOP_TEXT)
        self.assertEqual(self.called(), ["systemctl stop nginx"])

        # The stop text's longest line is wider than the welcome text's: the
        # window widens, still pinned, at the same height.
        def grown():
            sizes = self.log.sizes("set_min_size")
            return sizes[-1][0] > minimum[0] and self.log.committed_sizes()[-1] != first
        wait_for(grown, "the window to widen")
        wider = self.log.sizes("set_min_size")[-1]
        self.assertEqual(self.log.sizes("set_max_size")[-1], wider)
        self.assertEqual(wider[1], minimum[1])
        left, top = self.decoration()
        wait_for(lambda: self.log.committed_sizes()[-1] == (wider[0] + 2 * left,
                                                            wider[1] + top + left),
                 "a frame at the new size")

        # The keyboard: the click gave the window the compositor's focus but
        # no button the focus, so the first Tab reaches Start.
        self.session.xdotool("windowfocus", "--sync", self.weston_window)
        self.tab_to_start(proc)
        self.session.xdotool("key", "space")
        self.wait_texts(proc, "Last Action: start Server", START_TEXT)
        self.assertEqual(self.called(), ["systemctl stop nginx", "systemctl start nginx"])
        self.assertIn("focused", self.session.find(proc.pid, "push button", "Start")["states"])

    def tab_to_start(self, proc):
        """One Tab, which gives Start the focus. On a loaded two cores a Tab
        now and then never reached the program; while no button has the
        focus, no Tab has landed, and another is safe to send."""
        def focused(caption):
            return "focused" in self.session.find(proc.pid, "push button", caption)["states"]
        left, top = self.decoration()
        _, height = self.log.sizes("set_min_size")[-1]
        for attempt in range(3):
            if attempt:
                # A click on the empty foot of the left column makes weston
                # hand the surface its keyboard again; Qt focuses nothing.
                self.click_at(left + 20, top + height - 10)
            self.session.xdotool("key", "Tab")
            try:
                return wait_for(lambda: focused("Start"), "Start to take the focus", timeout=10)
            except AssertionError:
                others = [c for c in ("Stop", "Quit", "ReOpen", "Reload", "KILL") if focused(c)]
                self.assertEqual(others, [], "a Tab went past Start")
        keyboard = [f"{'->' if sent else '<-'} {i}.{m}({a})" for sent, i, _, m, a
                    in self.log.messages() if i == "wl_keyboard"]
        with open(self.weston_log.name, errors="replace") as f:
            weston = f.read()[-1500:]
        self.fail("no Tab reached the program; its keyboard events:\n" + "\n".join(keyboard[-12:])
                  + "\nweston's log ends:\n" + weston)


class Output(WaylandCase):

    def test_paste_with_nothing_on_the_clipboard_pastes_nothing(self):
        """Nothing owns the Wayland selection: Ctrl+V into the output area
        pastes nothing and the program goes on; a key typed after it lands."""
        proc = self.launch()
        x, y, w, h = self.session.find(proc.pid, "text")["extents"]
        left, top = self.decoration()

        def focus_output():
            self.click_at(left + x + w // 2, top + y + h // 2)
            self.session.xdotool("windowfocus", "--sync", self.weston_window)
        focus_output()
        self.press("ctrl+v", focus_output)
        self.press("x", focus_output)
        wait_for(lambda: len(self.session.panel_texts(proc.pid)[1]) == len(WELCOME) + 1,
                 "the key typed after the paste")
        self.assertIsNone(proc.poll(), "the paste ended the program")
        shown = self.session.panel_texts(proc.pid)[1]
        # The welcome text and the one key, wherever the click put the caret.
        self.assertIn(WELCOME, [shown[:i] + shown[i + 1:]
                                for i, c in enumerate(shown) if c == "x"])

    def key_presses(self):
        return sum(1 for sent, i, _, m, args in self.log.messages()
                   if not sent and i == "wl_keyboard" and m == "key" and args.endswith(", 1"))

    def press(self, keys, refocus):
        """Keys that xdotool sends, each press proved to have reached the
        client. Keys it never heard of are sent again (and said so), after
        `refocus()`: on a loaded machine weston now and then leaves the
        surface without its keyboard until it is clicked again."""
        before = self.key_presses()
        wanted = before + len(keys.split("+"))
        for attempt in range(ATTEMPTS):
            if attempt:
                self.log_step(f"{keys} never reached the program; clicking and sending it again")
                refocus()
            self.session.xdotool("key", keys)
            try:
                wait_for(lambda: self.key_presses() >= wanted, f"{keys} to reach the program",
                         timeout=scaled(DELIVERY))
                return
            except AssertionError:
                if self.key_presses() > before:
                    self.fail(f"only part of {keys} reached the program")
        self.fail(f"{keys} never reached the program in {ATTEMPTS} tries:\n{self.tail()}")

    def test_the_window_stops_at_the_output_and_the_text_scrolls(self):
        """Reload's text is wider and taller than weston's output: the window
        grows to the output and no further, and the text scrolls."""
        path = os.path.join(self.stubs, "stderr.txt")
        with open(path, "w") as f:
            f.write(("w" * 400 + "\n") * 300)
        with open(os.path.join(self.stubs, "systemctl"), "w") as f:
            f.write(f"#!/bin/sh\necho \"systemctl $*\" >> '{self.calls}'\n"
                    f'[ "$1" = reload ] && {{ cat {path} >&2; exit 1; }}\nexit 0\n')
        proc = self.launch()
        self.click(proc, "Reload")
        wait_for(lambda: self.called() == ["systemctl reload nginx"], "Reload")

        def at_the_output():
            width, height = self.geometry()
            return width >= OUTPUT[0] - 2 or height >= OUTPUT[1] - 2
        try:
            wait_for(at_the_output, "the window to grow to the output")
        except AssertionError as failure:
            sizes = self.log.requests("set_window_geometry", "xdg_surface")
            self.fail(f"{failure}; the geometries it set: {sizes[-6:]}; its log ends:\n"
                      f"{self.tail()}")
        width, height = self.geometry()
        self.assertLessEqual(width, OUTPUT[0])
        self.assertLessEqual(height, OUTPUT[1])
        bars = [n for n in self.session.accessible_tree(proc.pid)
                if n["role"] == "scroll bar" and "showing" in n["states"]]
        self.assertEqual(len(bars), 2, "both scroll bars show")


class Ending(WaylandCase):

    def test_close_button_of_the_title_bar(self):
        proc = self.launch()
        self.click_close(proc)
        self.assertExitsZero(proc)
        self.assertEqual(proc.stdout.read(), b"")

    def test_close_button_while_a_frame_is_let_go(self):
        """Qt's Wayland plugin lets each frame the compositor answers go on a
        thread of its own; here that thread takes three seconds over it (a
        preloaded shim), and Qt is told to wait longer for a frame. Moves
        over the window draw a frame; once the compositor has answered it,
        and while that frame is half let go, the title bar's close button is
        clicked: the program must not let the frame go a second time from
        the GUI thread, and ends with status 0. A click whose release comes
        only once the frame is let go (a loaded machine) proves nothing, so
        the case is then run again."""
        for _ in range(ATTEMPTS):
            proc = self.launch(LD_PRELOAD=SLOW_FRAME_THREAD,
                               QT_WAYLAND_FRAME_CALLBACK_TIMEOUT="10000",
                               ASAN_OPTIONS=preloaded_asan_options())
            left, top = self.decoration()
            ox, oy = self.origin
            # Off the buttons, then onto one: one of the two moves redraws.
            for role, name in (("label", "version: 1.0 Alpha"), ("push button", "Start")):
                x, y, w, h = self.session.find(proc.pid, role, name)["extents"]
                self.assertTrue(self.pointer_reaches(ox + left + x + w // 2,
                                                     oy + top + y + h // 2, self.origin),
                                f"the pointer never reached {name!r}")
            wait_for(self.half_let_go, "a frame answered and being let go")
            self.click_close(proc)
            self.assertExitsZero(proc)
            if self.half_let_go(at_release=True):
                return
            self.log_step("the click's release came once the frame was let go; again")
        self.fail(f"in {ATTEMPTS} tries no click came while a frame was being let go")

    def half_let_go(self, at_release=False):
        """Whether the frame the compositor answered last was still being let
        go: at the end of the protocol log, or at the last release of the
        left button (where the title bar takes a click)."""
        answered = let_go = at = False
        frames = set()
        with open(self.log.path, errors="replace") as f:
            for line in f:
                if line.rstrip("\n") == LET_GO:
                    let_go = True
                    continue
                m = LINE.match(line)
                if not m:
                    continue
                sent, iface, oid, message, args = m.groups()
                if sent and iface == "wl_surface" and message == "frame":
                    frames.add(int(re.search(r"wl_callback@(\d+)", args).group(1)))
                elif not sent and iface == "wl_callback" and message == "done" and \
                        int(oid) in frames:
                    frames.discard(int(oid))
                    answered, let_go = True, False
                elif not sent and iface == "wl_pointer" and message == "button" and \
                        args.endswith(f", {LEFT}, 0"):
                    at = answered and not let_go
        return at if at_release else answered and not let_go

    def test_termination_signal(self):
        proc = self.launch()
        proc.send_signal(signal.SIGTERM)
        self.assertExitsZero(proc)
        self.assertEqual(proc.stdout.read(), b"")


def preloaded_asan_options():
    """ASAN_OPTIONS for a binary with an uninstrumented library preloaded,
    which then comes before the sanitizer's runtime."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return (asan + ":" if asan else "") + "verify_asan_link_order=0"


def missing():
    """What the suite needs beyond an X session."""
    lacking = [] if shutil.which("weston") else ["weston"]
    if not glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so"):
        lacking.append("Qt's Wayland platform plugin (qt6-wayland)")
    return lacking


if __name__ == "__main__":
    BINARY = suite.binary_argument()
    suite.main(accessibility=True, lacking=missing())
