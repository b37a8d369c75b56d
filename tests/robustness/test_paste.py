"""Pastes into the output area from whatever owns the clipboard: nobody, an
owner that never answers, one that dies in the middle of a long transfer,
and a live one with a long text. The program goes on; the output area gets
only text that arrived whole; a silent or dying owner holds the window for
the toolkit's clipboard timeout (5 s) once, not once for each format it
might ask for; and a long paste goes in while the window answers."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import panel_texts  # noqa: E402
from xharness import clipboard, suite, xinput  # noqa: E402
from xharness.ping import Pinger  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.target import SANITIZED  # noqa: E402
from xharness.timing import HANG  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# One clipboard timeout of the toolkit's and room for a loaded machine; two
# timeouts would be 10 s.
ONE_TIMEOUT_S = 8.5
LONG = 30 * 1024 * 1024
# Longer than one clipboard timeout.
PINGED_S = 6


def open_text(size):
    """What the owner gives, from its own definition."""
    sys.path.insert(0, HERE)
    import clipboard_owner
    return clipboard_owner.text(size)


def owned_by_nobody(session):
    from Xlib import X
    from Xlib.protocol import request
    d = session.xconn
    request.SetSelectionOwner(display=d.display, window=X.NONE,
                              selection=d.intern_atom("CLIPBOARD"), time=X.CurrentTime)
    d.sync()


class Paste(ProgramTest):
    def start_owner(self, mode, size):
        owner = self.session.start(
            ["/usr/bin/python3", os.path.join(HERE, "clipboard_owner.py"), mode, str(size)],
            env=self.session.env, stdout=subprocess.PIPE)
        self.assertEqual(owner.stdout.readline(), b"ready\n")
        return owner

    def paste(self, program, owner_mode=None, size=0):
        """Selects the whole welcome text, puts `owner_mode`'s owner (or
        nobody) on the clipboard, presses Ctrl+V; returns the longest wait
        for the window's answer over the next seconds (the paste's hold of
        it; a ping may be answered before the key is handled), the owner and
        the pinger."""
        clipboard.select_all(program)
        owner = self.start_owner(owner_mode, size) if owner_mode else owned_by_nobody(self.session)
        pinger = Pinger(self.session, program.window)
        self.addCleanup(pinger.close)
        xinput.type_into(self.session, program.window, ["v"], ctrl=True)
        until = time.monotonic() + PINGED_S
        held, _ = pinger.longest_wait(lambda: time.monotonic() > until, HANG)
        self.assertTrue(program.alive(), "the paste ended the program")
        return held, owner, pinger

    def test_nothing_to_paste_pastes_nothing(self):
        program = self.session.launch()
        program.wait_window()
        held, _, _ = self.paste(program)
        self.log(f"no owner: the window answered after {held:.3f} s")
        self.assertEqual(program.copied_output(), panel_texts.WELCOME.encode())
        program.terminate()

    def test_silent_or_dying_owner_holds_the_window_once(self):
        for mode in ("deaf", "dying"):
            with self.subTest(owner=mode):
                self.fresh_session()
                program = self.session.launch()
                program.wait_window()
                held, owner, _ = self.paste(program, mode, LONG)
                self.log(f"{mode} owner: the window answered after {held:.3f} s")
                self.assertLess(held, ONE_TIMEOUT_S)
                self.assertEqual(program.copied_output(), panel_texts.WELCOME.encode())
                program.terminate()

    def test_long_paste_comes_in_while_the_window_answers(self):
        if SANITIZED:
            # The toolkit gives a transfer five seconds in all, which a
            # sanitized program on a loaded machine may not meet; what this
            # measures is how the window answers meanwhile.
            self.skipTest("timings of a sanitized build")
        program = self.session.launch()
        program.wait_window()
        # The transfer itself holds the window; so may the slices that
        # follow, but less. How long is the benchmark's to judge.
        held, _, _ = self.paste(program, "live", LONG)
        self.log(f"transfer and slices: the longest wait for an answer {held:.3f} s")
        expected = open_text(LONG)
        self.session.wait_for(lambda: program.copied_output() == expected,
                              "the pasted text to replace the selection whole")
        program.terminate()


if __name__ == "__main__":
    suite.main()
