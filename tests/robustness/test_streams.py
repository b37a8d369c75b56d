"""Reload's standard error at its extremes: megabytes of it, a grandchild that
keeps the pipe open, bytes that are not UTF-8. Standard output must carry it
whole, the window must show it and grow up to the screen's edge, and the
next press must still run."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs, suite  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402

MIB = 1024 * 1024


def reload_fails_with(session, data, tail=""):
    """Starts the program with stubs whose Reload writes `data` to standard
    error and exits 1; every other command logs and succeeds. Returns the
    program and the stubs."""
    stubs = Stubs(session.runtime)
    path = os.path.join(stubs.dir, "stderr.bin")
    with open(path, "wb") as f:
        f.write(data)
    stubs.add("systemctl", f'if [ "$1" = reload ]; then cat {path} >&2; {tail}exit 1; fi\nexit 0\n')
    program = session.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"])
    program.wait_window()
    return program, stubs


class Streams(ProgramTest):
    def next_press_runs(self, program, stubs):
        before = stubs.lines()
        program.click("stop")
        self.session.wait_for(lambda: stubs.lines() == before + ["systemctl stop nginx"],
                              "the next press to run")
        self.assertTrue(program.alive())

    def shows_whole(self, what, data, reached):
        """Reload fails with `data`; standard output must carry it byte for
        byte and the window must grow until `reached(width, height, screen)`,
        the screen's (width, height)."""
        # A fresh X server each time: the window starts small.
        self.fresh_session()
        session = self.session
        program, stubs = reload_fails_with(session, data)
        program.click("reload")
        expected = b"exit status 1\n" + data + b"\n"
        session.wait_for(lambda: len(program.stdout()) >= len(expected),
                         "Reload's lines on standard output")
        self.assertEqual(len(program.stdout()), len(expected))
        self.assertTrue(program.stdout() == expected, "standard output differs")
        # What the user can copy out of the window is the text, whole.
        self.assertTrue(program.copied_output() == data, "the window's text differs")
        try:
            # A window this large grows in many steps, each a repaint of up
            # to 4 GiB: on a loaded machine under a sanitizer all of them
            # take longer than a hang may, so only a step that never comes
            # counts as one.
            root = session.xconn.screen()
            screen = (root.width_in_pixels, root.height_in_pixels)
            size = program.geometry()[2:]
            while not reached(*size, screen):
                session.wait_for(lambda: program.geometry()[2:] != size,
                                 f"the window to grow to its text (at {size} since its last step)")
                size = program.geometry()[2:]
        finally:
            self.log(f"{what}: window {program.geometry()[2:]}, "
                     f"VmRSS {procfs.rss_kib(program.pid)} KiB")
        self.next_press_runs(program, stubs)
        program.terminate()

    def test_megabytes_of_standard_error(self):
        cases = [
            ("8 MiB in 80-column lines",
             (b"e" * 79 + b"\n") * (8 * MIB // 80), lambda w, hgt, screen: hgt == screen[1]),
            ("8 MiB on one line", b"w" * (8 * MIB), lambda w, hgt, screen: w == screen[0]),
            ("8 MiB, wide and tall", (b"W" * 3000 + b"\n") * 2800,
             lambda w, hgt, screen: (w, hgt) == screen),
        ]
        for what, data, reached in cases:
            with self.subTest(what):
                self.shows_whole(what, data, reached)

    def test_line_wider_than_fixed_point_widths(self):
        # About 40 million pixels: past 2^31/64, where Qt's 26.6 fixed-point
        # text widths wrap round to negative.
        self.shows_whole("4 MiB on one line", b"w" * (4 * MIB),
                         lambda w, hgt, screen: w == screen[0])

    def test_grandchild_keeps_the_pipe_open(self):
        # The command exits at once; its child writes on for two seconds more.
        program, stubs = reload_fails_with(self.session, b"parent\n",
                                           tail="(sleep 2; echo grandchild >&2) & ")
        program.click("reload", "quit")
        expected = b"exit status 1\nparent\ngrandchild\n\n"
        self.session.wait_for(lambda: len(program.stdout()) >= len(expected), "Reload's lines")
        self.assertEqual(program.stdout(), expected)
        # Quit was held until Reload had all of standard error, then ran.
        self.session.wait_for(
            lambda: stubs.lines() == ["systemctl reload nginx", "systemctl quit nginx"],
            "the held Quit")
        self.assertEqual(procfs.zombies(program.pid), [])
        program.terminate()

    def test_bytes_that_are_not_utf8(self):
        # Each invalid piece is one byte or a whole ill-formed sequence, so it
        # is one U+FFFD per byte by any reading; a NUL is a character.
        data = (b"lone \xff\xfe, cut \xc3( and \x80, nul \x00 here, surrogate \xed\xa0\x80, "
                b"beyond \xf4\x90\x80\x80, overlong \xc0\xaf, fine \xf0\x9f\x98\x80 \xc3\xa9\n")
        program, stubs = reload_fails_with(self.session, data)
        program.click("reload")
        expected = b"exit status 1\n" + data + b"\n"
        self.session.wait_for(lambda: len(program.stdout()) >= len(expected), "Reload's lines")
        self.assertEqual(program.stdout(), expected)
        self.assertEqual(program.copied_output(), data.decode("utf-8", "replace").encode())
        self.next_press_runs(program, stubs)
        program.terminate()


if __name__ == "__main__":
    suite.main()
