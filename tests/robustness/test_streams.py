"""Reload's standard error at its extremes: megabytes of it, a grandchild that
keeps the pipe open, bytes that are not UTF-8. Standard output must carry it
whole, the window must show it and grow up to the X11 limit, and the next
press must still run."""
import unittest

import harness as h

LIMIT = 32767  # the largest side of an X11 window
MIB = 1024 * 1024


def reload_fails_with(session, data, tail=""):
    """Stubs whose Reload writes `data` to standard error and exits 1; every
    other command logs and succeeds."""
    path = session.path("stderr.bin")
    with open(path, "wb") as f:
        f.write(data)
    h.stub_commands(session.path("bin"), session.path("log"), systemctl_body=(
        f'if [ "$1" = reload ]; then cat {path} >&2; {tail}exit 1; fi\nexit 0\n'))


class Streams(h.TestCase):
    def next_press_runs(self, program):
        before = h.read_log(self.session.path("log"))
        program.click("stop")
        h.wait_for(lambda: h.read_log(self.session.path("log")) == before + ["stop nginx"],
                   "the next press to run")
        self.assertTrue(program.alive())

    def shows_whole(self, what, data, reached):
        """Reload fails with `data`; standard output must carry it byte for
        byte and the window must grow until `reached(width, height)`."""
        with h.Session(self) as session:
            self.session = session
            reload_fails_with(session, data)
            program = session.start(path=session.path("bin") + ":/usr/bin:/bin")
            program.wait_window()
            program.click("reload")
            expected = b"exit status 1\n" + data + b"\n"
            h.wait_for(lambda: len(program.stdout()) >= len(expected) or not program.alive(),
                       "Reload's lines on standard output")
            self.assertEqual(len(program.stdout()), len(expected))
            self.assertTrue(program.stdout() == expected, "standard output differs")

            def grown():
                if not program.alive():
                    raise AssertionError("the program ended")
                return reached(*program.geometry()[2:])
            # What the user can copy out of the window is the text, whole.
            self.assertTrue(program.copied_output() == data, "the window's text differs")
            try:
                h.wait_for(grown, "the window to grow to its text")
            finally:
                self.log(f"{what}: window {program.geometry()[2:]}, "
                         f"VmRSS {h.rss_kib(program.pid)} KiB")
            self.next_press_runs(program)
            program.terminate()

    def test_megabytes_of_standard_error(self):
        cases = [
            ("8 MiB in 80-column lines",
             (b"e" * 79 + b"\n") * (8 * MIB // 80), lambda w, hgt: hgt == LIMIT),
            ("8 MiB on one line", b"w" * (8 * MIB), lambda w, hgt: w == LIMIT),
            ("8 MiB, wide and tall", (b"W" * 3000 + b"\n") * 2800,
             lambda w, hgt: w == LIMIT and hgt == LIMIT),
        ]
        for what, data, reached in cases:
            with self.subTest(what):
                self.shows_whole(what, data, reached)

    def test_line_wider_than_fixed_point_widths(self):
        # About 40 million pixels: past 2^31/64, where Qt's 26.6 fixed-point
        # text widths wrap round to negative.
        self.shows_whole("4 MiB on one line", b"w" * (4 * MIB), lambda w, hgt: w == LIMIT)

    def test_grandchild_keeps_the_pipe_open(self):
        # The command exits at once; its child writes on for two seconds more.
        reload_fails_with(self.session, b"parent\n",
                          tail="(sleep 2; echo grandchild >&2) & ")
        program = self.session.start(path=self.session.path("bin") + ":/usr/bin:/bin")
        program.wait_window()
        program.click("reload", "quit")
        expected = b"exit status 1\nparent\ngrandchild\n\n"
        h.wait_for(lambda: len(program.stdout()) >= len(expected), "Reload's lines")
        self.assertEqual(program.stdout(), expected)
        log = self.session.path("log")
        # Quit was held until Reload had all of standard error, then ran.
        h.wait_for(lambda: h.read_log(log) == ["reload nginx", "quit nginx"], "the held Quit")
        self.assertEqual(h.zombies(program.pid), [])
        program.terminate()

    def test_bytes_that_are_not_utf8(self):
        # Each invalid piece is one byte or a whole ill-formed sequence, so it
        # is one U+FFFD per byte by any reading; a NUL is a character.
        data = (b"lone \xff\xfe, cut \xc3( and \x80, nul \x00 here, surrogate \xed\xa0\x80, "
                b"beyond \xf4\x90\x80\x80, overlong \xc0\xaf, fine \xf0\x9f\x98\x80 \xc3\xa9\n")
        reload_fails_with(self.session, data)
        program = self.session.start(path=self.session.path("bin") + ":/usr/bin:/bin")
        program.wait_window()
        program.click("reload")
        expected = b"exit status 1\n" + data + b"\n"
        h.wait_for(lambda: len(program.stdout()) >= len(expected), "Reload's lines")
        self.assertEqual(program.stdout(), expected)
        self.assertEqual(program.copied_output(), data.decode("utf-8", "replace").encode())
        self.next_press_runs(program)
        program.terminate()

    def test_truncated_sequences_read_as_one_replacement_each(self):
        # A multi-byte sequence cut short ("\xe2\x82" of "\xe2\x82\xac") is one
        # ill-formed sequence and so one U+FFFD, as Unicode's practice for
        # U+FFFD substitution (maximal subparts) and Python's decoder have it.
        data = b"cut \xe2\x82 here, \xf0\x9f\x98 there, end \xe2\x82"
        reload_fails_with(self.session, data)
        program = self.session.start(path=self.session.path("bin") + ":/usr/bin:/bin")
        program.wait_window()
        program.click("reload")
        h.wait_for(lambda: program.stdout().endswith(data + b"\n"), "Reload's lines")
        self.assertEqual(program.copied_output(), data.decode("utf-8", "replace").encode())
        program.terminate()


if __name__ == "__main__":
    h.main()
