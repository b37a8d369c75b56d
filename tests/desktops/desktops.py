"""The desktops the window is tried under, each started inside a session's
1280x800 Xvfb, and what each compositor itself says of where a window
stands.

A Desktop starts its compositor (bounded, with one retry: a loaded machine
now and then stalls one at start), tells the program's environment, and
reads, from the compositor's side, the window's frame and the free area a
window may take:

    none            X11 without a window manager: the X server's geometry
    xfwm4, mutter-x11, kwin-x11
                    X11 window managers, with a panel of the test's own (a
                    dock with a strut) that they keep free: the client's
                    place and the _NET_FRAME_EXTENTS the manager set
    kwin-wayland    kwin_wayland nested in the Xvfb (real XTEST input
                    reaches its clients): a KWin script prints each window's
                    frameGeometry and the area a maximized window takes
    mutter-wayland  mutter --wayland --nested: a screenshot of its output
    mutter-wayland-gnome
                    the same as a GNOME session, with its XWayland, where the
                    window must be an X11 client: as for the X11 managers,
                    read from mutter's XWayland
    weston          weston with its panel, nested: a screenshot of its output

Rectangles are (x, y, width, height) in the output's pixels.
"""
import os
import shutil
import subprocess

from xharness import xinput
from xharness.timing import HANG, scaled, wait_for

SCREEN = (1280, 800)
PANEL = 32  # the height of the test's own X11 panel
START = 45.0  # how long a compositor may take to come up, per try
ERODE = 2  # pixels a screenshot's light shapes lose, thin lines wholly


def inside(rect, area):
    x, y, w, h = rect
    ax, ay, aw, ah = area
    return ax <= x and ay <= y and x + w <= ax + aw and y + h <= ay + ah


class Desktop:
    name = ""
    wayland = False
    # The close button's middle, from the frame's top right corner: left by
    # this much, and down by half the title bar.
    close_from_right = 18

    def __init__(self, session):
        self.session = session
        self.log_path = session.path(f"{self.name}.log")

    def start(self):
        """Starts the compositor; a start that does not come up in START
        seconds is ended and tried once more."""
        for attempt in range(2):
            log = open(self.log_path, "ab")
            try:
                self.proc = self.launch(log)
            finally:
                log.close()
            try:
                wait_for(self.ready, f"{self.name} to start", timeout=scaled(START),
                         interval=0.1)
                return
            except AssertionError:
                self.stop()
                if attempt:
                    raise AssertionError(f"{self.name} did not start twice; its log ends:\n"
                                         + self.tail())
                print(f"[desktops] {self.name} did not start in {START:.0f} s; once more",
                      flush=True)

    def tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-3000:].decode(errors="replace")

    def stop(self):
        from xharness.processes import end_group
        if getattr(self, "proc", None) is not None:
            end_group(self.proc)
            self.proc = None

    def launch(self, log):
        raise NotImplementedError

    def ready(self):
        return self.proc.poll() is None

    def program_env(self):
        """What the program's environment adds for this desktop."""
        return {"QT_QPA_PLATFORM": "xcb"}


class X11Desktop(Desktop):
    """X11, with or without a window manager: geometry from the X server."""
    argv = None
    panel = True

    def launch(self, log):
        self.dock = None
        if self.argv is None:
            return None
        return self.session.start(self.argv, stdout=log, stderr=log)

    def ready(self):
        if self.argv is None:
            return True
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} ended at start:\n{self.tail()}")
        return self.root_property("_NET_SUPPORTING_WM_CHECK") is not None

    def x(self):
        """A fresh python-xlib connection to the X server the program's
        window is on."""
        return self.session.x()

    def x_env(self):
        """The environment for X tools aimed at that server."""
        return self.session.env

    def root_property(self, name):
        from Xlib import X
        d = self.x()
        try:
            prop = d.screen().root.get_full_property(d.intern_atom(name), X.AnyPropertyType)
            return tuple(prop.value) if prop else None
        finally:
            d.close()

    def managed_work_area(self):
        """The work area the window manager publishes (some only once a
        strut asks for one)."""
        area = self.root_property("_NET_WORKAREA")
        return area[:4] if area and len(area) >= 4 else None

    def add_panel(self):
        """A dock along the top with a strut, as a desktop's panel has;
        returns once the window manager keeps it out of the work area."""
        if self.argv is None or not self.panel:
            return
        from Xlib import X, Xatom
        d = self.dock = self.x()
        win = d.screen().root.create_window(0, 0, SCREEN[0], PANEL, 0, X.CopyFromParent,
                                            background_pixel=d.screen().black_pixel)
        win.change_property(d.intern_atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32,
                            [d.intern_atom("_NET_WM_WINDOW_TYPE_DOCK")])
        win.change_property(d.intern_atom("_NET_WM_STRUT_PARTIAL"), Xatom.CARDINAL, 32,
                            [0, 0, PANEL, 0, 0, 0, 0, 0, 0, SCREEN[0] - 1, 0, 0])
        win.change_property(d.intern_atom("_NET_WM_STRUT"), Xatom.CARDINAL, 32,
                            [0, 0, PANEL, 0])
        win.map()
        d.sync()
        wait_for(lambda: self.free_area() == (0, PANEL, SCREEN[0], SCREEN[1] - PANEL),
                 f"{self.name} to keep the panel free")

    def find_window(self, pid):
        """The program's mapped client window, wherever a window manager
        reparented it."""
        from Xlib import X

        def look():
            d = self.x()
            try:
                pid_atom = d.intern_atom("_NET_WM_PID")
                todo = list(d.screen().root.query_tree().children)
                while todo:
                    win = todo.pop()
                    prop = win.get_full_property(pid_atom, X.AnyPropertyType)
                    if prop and pid in prop.value and \
                            win.get_attributes().map_state == X.IsViewable:
                        return win.id
                    todo.extend(win.query_tree().children)
            finally:
                d.close()
            return None
        return wait_for(look, f"the window of process {pid}")

    def free_area(self):
        if self.argv is None:
            return (0, 0) + SCREEN
        return self.managed_work_area()

    def frame(self, window):
        """The window's frame on the screen: its place in root coordinates
        and the extents its window manager gave the frame."""
        from Xlib import X
        d = self.x()
        try:
            win = d.create_resource_object("window", window)
            geo = win.get_geometry()
            origin = win.translate_coords(d.screen().root, 0, 0)
            extents = win.get_full_property(d.intern_atom("_NET_FRAME_EXTENTS"),
                                            X.AnyPropertyType)
            left, right, top, bottom = extents.value if extents else (0, 0, 0, 0)
            return (-origin.x - left, -origin.y - top, geo.width + left + right,
                    geo.height + top + bottom), top
        finally:
            d.close()

    def stop(self):
        if getattr(self, "dock", None) is not None:
            self.dock.close()
            self.dock = None
        super().stop()


class NoWindowManager(X11Desktop):
    name = "none"


class Xfwm4(X11Desktop):
    name = "xfwm4"
    argv = ["xfwm4", "--compositor=off", "--replace"]
    close_from_right = 16


class MutterX11(X11Desktop):
    name = "mutter-x11"
    argv = ["mutter", "--x11", "--replace"]


class KWinX11(X11Desktop):
    name = "kwin-x11"
    argv = ["kwin_x11", "--replace"]


class WaylandDesktop(Desktop):
    """A compositor nested in the session's Xvfb: its output is an X window
    at the top left, so screen pixels are the output's."""
    wayland = True
    socket = "wayland-desktops"

    def program_env(self):
        return {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": self.socket,
                "WAYLAND_DEBUG": "client"}

    def socket_ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} ended at start:\n{self.tail()}")
        return os.path.exists(self.session.path(self.socket)) and self.output_window()

    def output_window(self):
        """The compositor's X window, once it shows at the output's size."""
        d = self.session.x()
        try:
            for win in d.screen().root.query_tree().children:
                geo = win.get_geometry()
                if (geo.width, geo.height) == SCREEN and win.get_attributes().map_state:
                    return win.id
        finally:
            d.close()
        return None

    ready = socket_ready

    def screenshot_box(self, area):
        """The box of the window's light pixels inside `area` of the output:
        the window as the compositor shows it (the backgrounds are dark);
        None where no window shows."""
        shot = self.session.path("shot.png")
        subprocess.run(["import", "-window", hex(self.output_window()), shot],
                       env=self.session.env, check=True, timeout=HANG, capture_output=True)
        x, y, w, h = area
        # Eroded, the pointer's thin outline goes and the window's solid
        # box shrinks by ERODE on each side.
        done = subprocess.run(
            ["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "gray",
             "-threshold", "70%", "-bordercolor", "black", "-border", str(ERODE + 1),
             "-morphology", "Erode", f"Square:{ERODE}", "-format", "%@", "info:"],
            check=True, timeout=HANG, capture_output=True, text=True)
        size, bx, by = done.stdout.strip().replace("+", " ").split()
        bw, bh = (int(v) for v in size.split("x"))
        if bw == 0:
            return None  # no window shows
        return (x + int(bx) - 2 * ERODE - 1, y + int(by) - 2 * ERODE - 1, bw + 2 * ERODE,
                bh + 2 * ERODE)


class KWinWayland(WaylandDesktop):
    name = "kwin-wayland"
    script = """
var list = workspace.clientList();
for (var i = 0; i < list.length; i++) {
  // With KWin's own decoration the surface is the client area.
  var c = list[i], f = c.frameGeometry, g = c.bufferGeometry;
  var a = workspace.clientArea(KWin.MaximizeArea, c);
  print("TOKEN " + c.caption + "|" + [f.x, f.y, f.width, f.height].join(",") + "|" +
        [g.x, g.y, g.width, g.height].join(",") + "|" + [a.x, a.y, a.width, a.height].join(",")
        + "|" + c.fullScreen + "|" + c.maximizable);
}
print("TOKEN-END");
"""

    def launch(self, log):
        # The installed binary carries a file capability that exec refuses
        # where it cannot be granted; a copy carries none, and must keep the
        # name for KWin's own platform plugin.
        folder = self.session.path("kwin-bin")
        os.makedirs(folder, exist_ok=True)
        binary = os.path.join(folder, "kwin_wayland")
        if not os.path.exists(binary):
            shutil.copy("/usr/bin/kwin_wayland", binary)
        self.runs = 0
        return self.session.start(
            [binary, "--x11-display", self.session.display, "--width", str(SCREEN[0]),
             "--height", str(SCREEN[1]), "--socket", self.socket, "--no-lockscreen",
             "--no-global-shortcuts", "--no-kactivities"], stdout=log, stderr=log)

    def ready(self):
        return self.socket_ready() and self.dbus(
            "/Scripting", "org.freedesktop.DBus.Peer.Ping", check=False).returncode == 0

    def dbus(self, path, method, *args, check=True):
        return subprocess.run(["dbus-send", "--session", "--print-reply",
                               "--dest=org.kde.KWin", path, method, *args],
                              env=self.session.env, capture_output=True, text=True,
                              timeout=HANG, check=check)

    def windows(self, code=None):
        """{caption: (frame, client, area, fullscreen, maximizable)} as
        KWin's script reads them, after running `code` on each window `c`."""
        self.runs += 1
        token = f"kwin-read-{self.runs}"
        path = self.session.path(f"{token}.js")
        with open(path, "w") as f:
            if code:
                f.write("var all = workspace.clientList();\n"
                        f"for (var j = 0; j < all.length; j++) {{ var c = all[j]; {code} }}\n")
            f.write(self.script.replace("TOKEN", token))
        reply = self.dbus("/Scripting", "org.kde.kwin.Scripting.loadScript",
                          f"string:{path}", f"string:{token}")
        number = reply.stdout.split()[-1]
        self.dbus(f"/{number}", "org.kde.kwin.Script.run")
        found = {}

        def printed():
            with open(self.log_path, errors="replace") as f:
                text = f.read()
            if token + "-END" not in text:
                return False
            lines = [line.split(token + " ", 1)[1] for line in text.splitlines()
                     if token + " " in line]
            for line in lines:
                caption, frame, client, area, full, maximizable = line.strip().split("|")
                found[caption] = (tuple(int(v) for v in frame.split(",")),
                                  tuple(int(v) for v in client.split(",")),
                                  tuple(int(v) for v in area.split(",")), full == "true",
                                  maximizable == "true")
            return True
        wait_for(printed, "KWin's script to print")
        self.dbus("/Scripting", "org.kde.kwin.Scripting.unloadScript", f"string:{token}")
        return found


class MutterWayland(WaylandDesktop):
    name = "mutter-wayland"

    def launch(self, log):
        env = dict(self.session.env, MUTTER_DEBUG_DUMMY_MODE_SPECS=f"{SCREEN[0]}x{SCREEN[1]}")
        return self.session.start(["mutter", "--wayland", "--nested", "--no-x11",
                                   f"--wayland-display={self.socket}"], env=env,
                                  stdout=log, stderr=log)


class MutterGnomeWayland(X11Desktop):
    """A GNOME Wayland session's compositor: mutter --wayland --nested with
    its own XWayland. The program, told only the session (no platform),
    must open its window as an X11 client of that XWayland, framed by
    mutter: the window's facts and the free area (with the test's panel, a
    dock there) are read from mutter's XWayland. Input goes, as for any
    nested compositor, into the session's Xvfb."""
    name = "mutter-wayland-gnome"
    socket = "wayland-desktops"
    argv = ["mutter"]  # not None: a window manager, with a panel

    def launch(self, log):
        self.dock = None
        self.xwayland = None
        env = dict(self.session.env, MUTTER_DEBUG_DUMMY_MODE_SPECS=f"{SCREEN[0]}x{SCREEN[1]}")
        return self.session.start(["mutter", "--wayland", "--nested",
                                   f"--wayland-display={self.socket}"], env=env,
                                  stdout=log, stderr=log)

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} ended at start:\n{self.tail()}")
        import glob
        import re
        with open(self.log_path, errors="replace") as f:
            found = re.search(r"Using public X11 display (:\d+)", f.read())
        auth = glob.glob(self.session.path(".mutter-Xwaylandauth.*"))
        if not (found and auth and WaylandDesktop.output_window(self)):
            return False
        self.xwayland = (found.group(1), auth[0])
        from Xlib import error as xerror
        try:
            return super().ready()
        except (xerror.DisplayError, xerror.ConnectionClosedError):
            return False  # XWayland not answering yet

    def x(self):
        import Xlib.ext
        from Xlib import display as xdisplay
        # python-xlib reads the cookie's file from the environment, and
        # fails on XWayland's RANDR events (their code is taken already):
        # the tests need no RANDR.
        display, auth = self.xwayland
        saved = os.environ.get("XAUTHORITY"), Xlib.ext.__extensions__
        os.environ["XAUTHORITY"] = auth
        Xlib.ext.__extensions__ = [e for e in saved[1] if e[0] != "RANDR"]
        try:
            return xdisplay.Display(display)
        finally:
            Xlib.ext.__extensions__ = saved[1]
            if saved[0] is None:
                del os.environ["XAUTHORITY"]
            else:
                os.environ["XAUTHORITY"] = saved[0]

    def x_env(self):
        display, auth = self.xwayland
        return dict(self.session.env, DISPLAY=display, XAUTHORITY=auth)

    def program_env(self):
        # What GNOME's session sets; no platform (None: unset).
        display, auth = self.xwayland
        return {"QT_QPA_PLATFORM": None, "XDG_SESSION_TYPE": "wayland",
                "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_DESKTOP": "gnome",
                "WAYLAND_DISPLAY": self.socket, "DISPLAY": display, "XAUTHORITY": auth}

    def pointer(self):
        """Where XWayland has the pointer, in its root's coordinates."""
        return xinput.pointer(self)


class Weston(WaylandDesktop):
    name = "weston"
    panel = 32  # weston's own panel along the top

    def ready(self):
        if not self.socket_ready():
            return False
        self.align_pointer()
        return True

    def align_pointer(self):
        """Brings weston's pointer to where the X pointer is. Its X11
        backend places its pointer only when the X pointer enters the
        window, and from then on moves it by the X pointer's motions: an
        entry it took amiss while starting (on a busy machine) leaves the
        two apart for good, and every click lands that far off, on the
        panel's launcher, say. Driven into two opposite corners, weston's
        pointer stops at the output's edges with the X pointer, however far
        apart they were."""
        for x, y in ((0, 0), (SCREEN[0] - 1, SCREEN[1] - 1)):
            self.session.xdotool("mousemove", "--sync", x, y)

    def launch(self, log):
        config = self.session.path("weston.ini")
        with open(config, "w") as f:
            # No animations: a closed window must be gone from the next shot;
            # no on-screen keyboard coming up for the output area either.
            f.write("[core]\nidle-time=0\n[shell]\npanel-position=top\nclock-format=none\n"
                    "animation=none\nclose-animation=none\nstartup-animation=none\n"
                    "[input-method]\npath=\n")
        return self.session.start(
            ["weston", "--backend=x11-backend.so", f"--socket={self.socket}",
             f"--width={SCREEN[0]}", f"--height={SCREEN[1]}", f"--config={config}"],
            stdout=log, stderr=log)


DESKTOPS = [NoWindowManager, Xfwm4, MutterX11, KWinX11, KWinWayland, MutterWayland,
            MutterGnomeWayland, Weston]


def missing(desktop):
    """The programs `desktop` needs that this machine lacks."""
    needs = {"xfwm4": ["xfwm4", "wmctrl"], "mutter-x11": ["mutter", "wmctrl"],
             "kwin-x11": ["kwin_x11", "wmctrl"], "kwin-wayland": ["kwin_wayland"],
             "mutter-wayland": ["mutter", "import"],
             "mutter-wayland-gnome": ["mutter", "Xwayland", "wmctrl"],
             "weston": ["weston", "import"]}
    return [p for p in needs.get(desktop.name, []) if not shutil.which(p)]
