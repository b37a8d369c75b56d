"""Where the buttons are: the button probe builds the same window on the
session's display and prints each button's rectangle in window coordinates
(see tests/robustness/button_probe.cpp). Only the left edge, top and height
are stable as the window widens, so button_point() aims near the left edge.
"""
import json
import subprocess

from xharness.target import BUTTON_PROBE
from xharness.timing import HANG


def button_rects(session):
    """{"start": [x, y, width, height], ...} from the probe."""
    out = subprocess.run([BUTTON_PROBE], env=session.program_env(), capture_output=True,
                         timeout=HANG, check=True, **session.as_user)
    return json.loads(out.stdout)


def button_point(rects, word, origin):
    """Root coordinates to click button `word` of a window at `origin`."""
    bx, by, _, bh = rects[word]
    return origin[0] + bx + 8, origin[1] + by + bh // 2
