"""A suite's entry point and the TestCase bases that hold a session.

binary_argument() takes the binary a suite drives off its command line;
main() runs unittest, or skips (CTest's SKIP_RETURN_CODE) naming what this
machine lacks (missing_tools()). SessionCase shares one Session, with
accessibility, among the tests of a class (x11, accessibility, scaling,
wayland); ProgramTest gives each test a fresh one, by default without
accessibility (robustness).
"""
import os
import shutil
import subprocess
import sys
import unittest

from xharness.session import Session
from xharness.target import BINARY, BUTTON_PROBE, ENV_LAUNCHER, PYTHON

# The exit status that CTest reads as "skipped" (SKIP_RETURN_CODE).
SKIP = 77

X_TOOLS = ("Xvfb", "xclip")
A11Y_TOOLS = ("dbus-daemon", "dbus-send", "xdotool", "/usr/libexec/at-spi-bus-launcher")


def missing_tools(accessibility=True):
    """What a session needs and this machine lacks, as readable names."""
    tools = X_TOOLS + (A11Y_TOOLS if accessibility else ())
    missing = [t for t in tools if not shutil.which(t)]
    for module in ("pyatspi", "Xlib") if accessibility else ("Xlib",):
        done = subprocess.run([PYTHON, "-c", f"import {module}"], capture_output=True)
        if done.returncode != 0:
            missing.append(f"{PYTHON} module {module}")
    return missing


def binary_argument():
    """A suite's first argument, the binary it drives, taken off the command
    line so that unittest does not read it."""
    if len(sys.argv) < 2:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} BINARY [unittest options]")
    return os.path.abspath(sys.argv.pop(1))


def main(accessibility=False, lacking=()):
    """unittest's main, or a skip naming what this machine lacks: what a
    session needs, and `lacking`, what the suite found missing of its own
    needs."""
    missing = missing_tools(accessibility) + list(lacking)
    if missing:
        print("SKIPPED: this machine lacks " + ", ".join(missing))
        sys.exit(SKIP)
    unittest.main(verbosity=2)


class SessionCase(unittest.TestCase):
    """One session with accessibility for all tests of the class, as
    cls.session. A setUpClass of a subclass calls this one first; the
    session is closed even when the rest of its set-up fails."""

    @classmethod
    def setUpClass(cls):
        cls.session = Session()
        cls.addClassCleanup(cls.session.close)


class ProgramTest(unittest.TestCase):
    """A fresh session for each test, by default without accessibility, on
    the session's default screen unless `screen` says otherwise."""
    accessibility = False
    screen = None

    def setUp(self):
        if not (BINARY and BUTTON_PROBE and ENV_LAUNCHER):
            self.fail("TOLMERAN, BUTTON_PROBE and ENV_LAUNCHER must be set")
        self.session = self._new_session()
        self.addCleanup(lambda: self.session.close())

    def _new_session(self):
        if self.screen:
            return Session(screen=self.screen, accessibility=self.accessibility)
        return Session(accessibility=self.accessibility)

    def fresh_session(self):
        """Ends this test's session and opens another: a fresh X server."""
        self.session.close()
        self.session = self._new_session()

    def log(self, text):
        # Measurements go to the CTest log (ctest -V / --output-on-failure).
        print(f"[{self.id().split('.')[-1]}] {text}", file=sys.stderr, flush=True)
