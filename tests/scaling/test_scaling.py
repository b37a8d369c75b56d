"""The real binary under Xvfb at scale 1, 1.5 and 2, by each of the ways a
desktop asks for it: the window is 400 units high in pixels of that scale,
as wide as at scale 1 times the scale, pinned, with nothing scrolled or cut
off and the output area's frame whole.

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


class Scaling(SessionCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plain = cls.look({}, None)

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
