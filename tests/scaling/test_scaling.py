"""The real binary under Xvfb at scale 1, 1.5 and 2, by each of the ways a
desktop asks for it: the window is 400 units high in pixels of that scale,
as wide as at scale 1 times the scale, pinned, with nothing scrolled or cut
off and the output area's frame whole. And at the desktop's own text size,
where a platform theme hands one over.

Usage: /usr/bin/python3 test_scaling.py BINARY [unittest options]
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xharness import suite, target  # noqa: E402
from xharness.processes import end_program  # noqa: E402
from xharness.suite import SessionCase  # noqa: E402
from xharness.timing import HANG  # noqa: E402

BINARY = None

# Name, environment, Xft.dpi on the root window (None: unset), scale.
CASES = [
    ("QT_SCALE_FACTOR=1", {"QT_SCALE_FACTOR": "1"}, None, 1.0),
    ("QT_SCALE_FACTOR=1.5", {"QT_SCALE_FACTOR": "1.5"}, None, 1.5),
    ("QT_SCALE_FACTOR=2", {"QT_SCALE_FACTOR": "2"}, None, 2.0),
    ("QT_SCREEN_SCALE_FACTORS=1.5", {"QT_SCREEN_SCALE_FACTORS": "1.5"}, None, 1.5),
    ("QT_SCREEN_SCALE_FACTORS=2", {"QT_SCREEN_SCALE_FACTORS": "2"}, None, 2.0),
    ("Xft.dpi 192", {}, 192, 2.0),
    ("QT_FONT_DPI=144", {"QT_FONT_DPI": "144"}, None, 1.5),
]


class ProgramLooks(SessionCase):
    """A session of its own for the class's tests, and what the program
    shows in it."""

    @classmethod
    def look(cls, env, dpi):
        """Starts the program so and returns what it shows: the X window's
        facts, its accessible tree and text spans, and a picture of it."""
        cls.set_xft_dpi(dpi)
        proc = cls.session.run_program(BINARY, extra_env=env, stderr=subprocess.DEVNULL)
        try:
            wid = cls.session.find_window(proc.pid)
            cls.session.find(proc.pid, "label", "version: 1.0 Alpha")
            spans = subprocess.run([target.PYTHON, os.path.join(HERE, "text_spans.py"),
                                    str(proc.pid)], env=cls.session.env, capture_output=True,
                                   timeout=HANG, check=True).stdout
            return {"facts": cls.session.window_facts(wid),
                    "tree": cls.session.accessible_tree(proc.pid),
                    "spans": json.loads(spans), "picture": cls.picture(wid)}
        finally:
            end_program(proc)
            cls.set_xft_dpi(None)

    @classmethod
    def set_xft_dpi(cls, dpi):
        from Xlib import Xatom
        d = cls.session.x()
        try:
            root = d.screen().root
            if dpi is None:
                root.delete_property(Xatom.RESOURCE_MANAGER)
            else:
                root.change_property(Xatom.RESOURCE_MANAGER, Xatom.STRING, 8,
                                     f"Xft.dpi:\t{dpi}\n".encode())
            d.sync()
        finally:
            d.close()

    @classmethod
    def picture(cls, wid):
        """The window's pixels as rows of grey levels."""
        from Xlib import X
        d = cls.session.x()
        try:
            win = d.create_resource_object("window", wid)
            g = win.get_geometry()
            raw = win.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
        finally:
            d.close()
        def grey(i):
            return (114 * raw[i] + 587 * raw[i + 1] + 299 * raw[i + 2]) // 1000
        return [[grey((y * g.width + x) * 4) for x in range(g.width)] for y in range(g.height)]


class Scaling(ProgramLooks):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plain = cls.look({}, None)

    def test_scales(self):
        plain_width = self.plain["facts"]["width"]
        plain_layout = layout(self.plain["tree"])
        for name, env, dpi, scale in CASES:
            with self.subTest(name):
                seen = self.look(env, dpi)
                facts = seen["facts"]
                size = (facts["width"], facts["height"])
                self.assertEqual(size[1], round(400 * scale))
                self.assertLessEqual(abs(size[0] - plain_width * scale), 2, size)
                self.assertEqual((facts["min"], facts["max"]), (size, size))

                # AT-SPI speaks in units: the same layout as at scale 1
                # means no widget was squeezed below what its text needs.
                self.assertEqual(layout(seen["tree"]), plain_layout)
                for bar in (n for n in seen["tree"] if n["role"] == "scroll bar"):
                    self.assertNotIn("showing", bar["states"])
                (area,) = seen["spans"]
                ax, _, aw, _ = area["extents"]
                for left, _, right, _ in area["lines"]:
                    self.assertGreaterEqual(left, ax)
                    self.assertLessEqual(right, ax + aw)

                missing = frame_gaps(seen["picture"], area["extents"], scale)
                self.assertEqual(missing, [], "the output area's frame lacks these edges")


class DesktopFont(ProgramLooks):
    """Under a platform theme that hands over the desktop's font (GTK's,
    from the user's settings.ini), the window takes that font and size and
    keeps its layout rules at it; without one, the 13-unit default."""

    def test_font_by_theme(self):
        plain = self.look({}, None)
        config = self.session.path("gtk-config")
        os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-font-name=DejaVu Sans 18\n")
        # GTK's own accessibility bridge would add a second application.
        gtk = {"QT_QPA_PLATFORMTHEME": "gtk3", "XDG_CONFIG_HOME": config, "NO_AT_BRIDGE": "1"}
        (plain_area,) = plain["spans"]
        self.assertIn("size:-1", plain_area["attributes"], "13 units are pixels, not points")

        # Qt's own themes give a fixed default, not the desktop's font.
        for name, env in [("Qt's generic theme", {"QT_QPA_PLATFORMTHEME": "generic"}),
                          ("Qt's GNOME theme", {"QT_QPA_PLATFORMTHEME": "gnome"}),
                          ("Qt's KDE theme", {"QT_QPA_PLATFORMTHEME": "kde",
                                              "KDE_SESSION_VERSION": "5"})]:
            with self.subTest(name):
                seen = self.look(env, None)
                self.assertIn("size:-1", seen["spans"][0]["attributes"])
                self.assertEqual(layout(seen["tree"]), layout(plain["tree"]))

        with self.subTest("GTK's font, DejaVu Sans 18"):
            seen = self.look(gtk, None)
            (area,) = seen["spans"]
            self.assertIn('family-name:"DejaVu Sans"', area["attributes"])
            self.assertIn("size:18", area["attributes"])
            # 18 points at 96 dpi are 24 pixels: the lines grow as 24 / 13.
            line_height = area["lines"][0][3] - area["lines"][0][1]
            plain_line = plain_area["lines"][0][3] - plain_area["lines"][0][1]
            self.assertAlmostEqual(line_height / plain_line, 24 / 13, delta=0.15)
            self.check_layout_rules(seen, plain, line_height)

    def check_layout_rules(self, seen, plain, line_height):
        """The window's rules at a bigger text: 400 high and pinned, wider
        to fit, two columns of one width, each text whole."""
        facts = seen["facts"]
        size = (facts["width"], facts["height"])
        self.assertEqual(size[1], 400)
        self.assertEqual((facts["min"], facts["max"]), (size, size))
        self.assertGreater(size[0], plain["facts"]["width"])
        nodes = layout(seen["tree"])
        (area,) = [extents for role, _, extents in nodes if role == "text"]
        for role, name, (x, y, w, h) in nodes:
            if role == "text":
                continue
            with self.subTest(widget=name):
                self.assertEqual(w, area[2], "columns of one width")
                self.assertGreaterEqual(h, line_height, "squeezed below its text")
                self.assertLessEqual(y + h, area[1] + area[3])
        for bar in (n for n in seen["tree"] if n["role"] == "scroll bar"):
            self.assertNotIn("showing", bar["states"])
        for left, _, right, _ in seen["spans"][0]["lines"]:
            self.assertGreaterEqual(left, area[0])
            self.assertLessEqual(right, area[0] + area[2])


def layout(tree):
    return [(n["role"], n["name"], n["extents"]) for n in tree
            if n["role"] in ("push button", "label", "text")]


def frame_gaps(picture, extents, scale):
    """The sides of the output area's frame that the picture does not show:
    along the middle of each side, no pixel within two of the frame's place
    is darker than both the white field and the grey window behind it."""
    x, y, w, h = (round(v * scale) for v in extents)
    mid_x, mid_y = x + w // 2, y + h // 2
    sides = {"left": [picture[mid_y][c] for c in range(x - 2, x + 3)],
             "right": [picture[mid_y][c] for c in range(x + w - 3, x + w + 2)],
             "top": [picture[r][mid_x] for r in range(y - 2, y + 3)],
             "bottom": [picture[r][mid_x] for r in range(y + h - 3, y + h + 2)]}
    return [side for side, line in sides.items() if min(line) > 220]


if __name__ == "__main__":
    BINARY = suite.binary_argument()
    suite.main(accessibility=True)
