"""The output paths at their limits: a million lines coming into the window
while presses go on, a standard output nobody reads, a terminal that stops
background jobs, and too little memory to copy Reload's standard error.
(Lines still waiting at the end: test_ending.py.)"""
import fcntl
import os
import select
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import panel_texts  # noqa: E402
from xharness import atspi, procfs, suite  # noqa: E402
from xharness.ping import Pinger  # noqa: E402
from xharness.target import SANITIZED  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def stubs_failing_reload(session, data):
    """Stubs whose Reload writes `data` to standard error and exits 1; the
    other commands log and succeed. The stubs report SIGTTOU's disposition."""
    stubs = Stubs(session.runtime)
    path = os.path.join(stubs.dir, "stderr.bin")
    with open(path, "wb") as f:
        f.write(data)
    stubs.add("systemctl",
              f"grep SigIgn /proc/$$/status >> '{stubs.log}'\n"
              f'if [ "$1" = reload ]; then cat {path} >&2; exit 1; fi\nexit 0\n')
    return stubs


def press_runs(test, program, stubs, button, line):
    """Clicks `button` and waits for its command, `line`; the program must
    still run."""
    before = commands(stubs)
    program.click(button)
    test.session.wait_for(lambda: commands(stubs) == before + [line], f"{button} to run")
    test.assertTrue(program.alive())


def commands(stubs):
    return [line for line in stubs.lines() if not line.startswith("SigIgn")]


def ignores(stubs, number):
    """Whether any command ran with signal `number` ignored."""
    masks = [int(line.split()[1], 16) for line in stubs.lines() if line.startswith("SigIgn")]
    return any(mask >> (number - 1) & 1 for mask in masks)


def unread(fd):
    """Bytes waiting in the pipe that `fd` reads."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def read_available(fd, into, until, timeout):
    """Reads `fd` into the bytearray `into` until `until(into)` or timeout."""
    end = time.monotonic() + timeout
    while not until(into) and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 1 << 20)
            except OSError:
                break
            if not chunk:
                break
            into += chunk


class Output(ProgramTest):
    def test_million_lines_come_in_while_the_window_answers(self):
        data = b"".join(b"line %07d\n" % i for i in range(1_000_000))
        stubs = stubs_failing_reload(self.session, data)
        program = self.session.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"])
        program.wait_window()
        expected = b"exit status 1\n" + data + b"\n"

        pinger = Pinger(self.session, program.window)
        self.addCleanup(pinger.close)
        program.click("reload")
        # Select all and copy as soon as the command has ended, while the
        # text still comes in: the copy is the whole text. Then pings, through
        # the window's growth to its full height and the slices that follow:
        # each is answered, and the longest wait is logged. How long is the
        # benchmark's to judge: a shared machine can starve any process for
        # longer than a layout of the whole text at once would hold the window.
        self.session.wait_for(lambda: program.stdout().startswith(b"exit status 1\n"),
                              "Reload's first line")
        started = time.monotonic()
        copied = program.copied_output()
        copy_s = time.monotonic() - started
        answers = []
        until = time.monotonic() + 1
        while time.monotonic() < until:
            answers.append(pinger.answer_time(HANG))
        self.assertTrue(copied == data, "the copied text differs")
        self.session.wait_for(lambda: len(program.stdout()) >= len(expected), "Reload's lines")
        self.assertTrue(program.stdout() == expected, "standard output differs")
        self.log(f"select all and copy took {copy_s:.3f} s; {len(answers)} pings after it, the "
                 f"longest answered after {max(answers):.3f} s")

        # A Stop right behind a second failure runs while the text comes in,
        # and its own text is what stays: no slice lands after it.
        program.click("reload")
        self.session.wait_for(lambda: len(program.stdout()) >= 2 * len(expected),
                              "the second Reload's lines")
        press_runs(self, program, stubs, "stop", "systemctl stop nginx")
        time.sleep(1)
        self.assertEqual(program.copied_output(), panel_texts.STOP_TEXT.encode())
        program.terminate()

    def test_standard_output_nobody_reads(self):
        fifo = self.session.path("stdout.fifo")
        os.mkfifo(fifo)
        # Opened for reading first, so the program's open does not wait; never
        # read until the end.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        data = b"e" * 199 + b"\n"
        data = data * 1000  # 200 kB: past any pipe buffer
        stubs = stubs_failing_reload(self.session, data)
        program = self.session.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"],
                                      wrapper=["/bin/sh", "-c", f'exec "$0" >{fifo}'])
        program.wait_window()
        program.click("reload")
        self.session.wait_for(lambda: commands(stubs) == ["systemctl reload nginx"], "Reload")
        press_runs(self, program, stubs, "stop", "systemctl stop nginx")
        press_runs(self, program, stubs, "reload", "systemctl reload nginx")
        got = bytearray()
        expected = (b"exit status 1\n" + data + b"\n") * 2
        read_available(reader, got, lambda b: len(b) >= len(expected), HANG)
        self.assertTrue(bytes(got) == expected, "the lines did not arrive whole and in order")
        program.terminate()

    def test_too_little_memory_and_nobody_reads(self):
        """Under `ulimit -v 118784` (116 MiB) a thread with glibc's default
        stack cannot be had: the writer's must still be, so that Reload's
        lines wait for a standard output nobody reads and a later Stop runs."""
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory does not fit under ulimit -v")
        fifo = self.session.path("stdout.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        data = (b"n" * 99 + b"\n") * 20000  # 2 MB: past any pipe buffer
        stubs = stubs_failing_reload(self.session, data)
        program = self.session.launch(
            path_dirs=[stubs.dir, "/usr/bin", "/bin"],
            wrapper=["/bin/sh", "-c", f'ulimit -v 118784; exec "$0" >{fifo}'])
        program.wait_window()
        program.click("reload")
        self.session.wait_for(lambda: unread(reader) > 0, "Reload's first line")
        press_runs(self, program, stubs, "stop", "systemctl stop nginx")
        program.terminate()

    def test_background_job_under_tostop(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # line feeds as written
        attrs[3] |= termios.TOSTOP
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        tty = os.ttyname(slave)
        os.close(slave)
        data = b"denied\n"
        stubs = stubs_failing_reload(self.session, data)
        program = self.session.launch(
            path_dirs=[stubs.dir, "/usr/bin", "/bin"],
            wrapper=["/usr/bin/python3", os.path.join(HERE, "background_job.py"), tty])
        program.wait_window()
        program.click("reload")
        got = bytearray()
        expected = b"exit status 1\n" + data + b"\n"
        read_available(master, got, lambda b: len(b) >= len(expected), HANG)
        self.assertEqual(bytes(got), expected)
        self.assertNotEqual(procfs.state(program.pid), "T", "the program was stopped")
        press_runs(self, program, stubs, "stop", "systemctl stop nginx")
        # The commands get SIGTTOU at its default, as from any job.
        self.assertFalse(ignores(stubs, 22), "a command inherited SIGTTOU ignored")
        program.terminate()

    def test_too_little_memory_for_a_long_failure(self):
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory does not fit under ulimit -v")
        data = (b"m" * 99 + b"\n") * (2 * 1024 * 1024 // 100)
        for limit_mib in (116, 125):
            with self.subTest(limit_mib=limit_mib):
                self.fresh_session()
                stubs = stubs_failing_reload(self.session, data)
                program = self.session.launch(
                    path_dirs=[stubs.dir, "/usr/bin", "/bin"],
                    wrapper=["/bin/sh", "-c", f'ulimit -v {limit_mib * 1024}; exec "$0"'])
                program.wait_window()
                program.click("reload")
                self.session.wait_for(lambda: commands(stubs) == ["systemctl reload nginx"],
                                      "Reload")
                press_runs(self, program, stubs, "stop", "systemctl stop nginx")
                self.log(f"{limit_mib} MiB: standard output {len(program.stdout())} bytes")
                program.terminate()


class HugeTextUnderAMemoryLimit(ProgramTest):
    """Reload fails with a text far larger than the memory the program may
    have: the toolkit does not check all it allocates for a text, so the
    program must not hand it one it has no room for. Each run must end with
    the program alive, showing the text or "cannot allocate memory", and
    the next presses working."""

    def test_limits(self):
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory does not fit under ulimit -v")
        texts = {"50 MB on one line": b"e" * (50 * 1000 * 1000),
                 "100 MB in lines": (b"l" * 99 + b"\n") * (1000 * 1000)}
        for limit_mib in (300, 500, 800):
            for name, data in texts.items():
                with self.subTest(limit_mib=limit_mib, text=name):
                    self.fresh_session()
                    stubs = stubs_failing_reload(self.session, data)
                    program = self.session.launch(
                        path_dirs=[stubs.dir, "/usr/bin", "/bin"],
                        wrapper=["/bin/sh", "-c", f'ulimit -v {limit_mib * 1024}; exec "$0"'])
                    program.wait_window()
                    program.click("reload")
                    self.session.wait_for(
                        lambda: commands(stubs) == ["systemctl reload nginx"], "Reload")
                    press_runs(self, program, stubs, "stop", "systemctl stop nginx")
                    self.assertEqual(program.copied_output(), panel_texts.STOP_TEXT.encode())
                    press_runs(self, program, stubs, "reload", "systemctl reload nginx")
                    press_runs(self, program, stubs, "quit", "systemctl quit nginx")
                    self.assertTrue(program.alive())
                    self.log(f"{limit_mib} MiB, {name}: alive; window "
                             f"{program.geometry()[2:]}")
                    program.terminate()


class LargerThanTheScreen(ProgramTest):
    """Texts larger than a 1280x800 screen one way or both: the window stops
    at the screen's edge, the output area shows a scroll bar on each side
    that overflows, the copy is every byte, the window answers while the
    text comes in, and Stop's text then takes the scroll bars away."""
    accessibility = True
    screen = "1280x800x24"

    def scroll_bars(self, program):
        tree = atspi.accessible_tree(self.session, program.pid)
        return sorted("horizontal" if n["extents"][2] > n["extents"][3] else "vertical"
                      for n in tree if n["role"] == "scroll bar" and "showing" in n["states"])

    def test_shapes(self):
        shapes = [  # lines, bytes a line, the bars it needs
            (10_000, 300, ["horizontal", "vertical"]),
            (1_000, 2_000, ["horizontal", "vertical"]),
            (60, 200_000, ["horizontal", "vertical"]),
            (1, 2_000_000, ["horizontal"]),
            (200_000, 5, ["vertical"]),
        ]
        if SANITIZED:
            # A sanitizer slows the program's side of each layout tenfold:
            # shapes that still overflow the screen, at a tenth of the text.
            shapes = [(lines // 10 if lines > 500 else lines, min(width, 40_000), bars)
                      for lines, width, bars in shapes]
        for lines, width, bars in shapes:
            with self.subTest(lines=lines, width=width):
                self.fresh_session()
                data = (b"s" * (width - 1) + b"\n") * lines
                stubs = stubs_failing_reload(self.session, data)
                program = self.session.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"])
                program.wait_window()
                pinger = Pinger(self.session, program.window)
                self.addCleanup(pinger.close)
                expected = b"exit status 1\n" + data + b"\n"
                program.click("reload")
                # Each ping is answered while the text comes in; how long
                # the longest took is the benchmark's to judge.
                longest, count = pinger.longest_wait(
                    lambda: len(program.stdout()) >= len(expected), HANG)
                self.session.wait_for(lambda: self.scroll_bars(program) == bars,
                                      f"the scroll bars {bars}", interval=1)
                self.log(f"{lines} x {width}: {count} pings, the longest answered after "
                         f"{longest:.3f} s; window {program.geometry()[2:]}")
                x, y, w, h = program.geometry()
                self.assertTrue(w <= 1280 and h <= 800, f"window {w}x{h} on a 1280x800 screen")
                self.assertTrue(program.copied_output() == data, "the copy is not every byte")
                press_runs(self, program, stubs, "stop", "systemctl stop nginx")
                self.session.wait_for(lambda: self.scroll_bars(program) == [],
                                      "Stop's text to take the scroll bars away", interval=1)
                self.assertEqual(program.copied_output(), panel_texts.STOP_TEXT.encode())
                # Stop's five lines may widen a narrow window; it never shrinks.
                _, _, w2, h2 = program.geometry()
                self.assertTrue(w <= w2 <= 1280 and h <= h2 <= 800,
                                f"window {w}x{h}, then {w2}x{h2}")
                program.terminate()


class SmallScreen(ProgramTest):
    screen = "320x240x24"

    def test_window_fits_a_screen_smaller_than_it_asks_for(self):
        stubs = stubs_failing_reload(self.session, b"")
        program = self.session.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"])
        program.wait_window()
        _, _, w, h = program.geometry()
        self.assertTrue(w <= 320 and h <= 240, f"window {w}x{h} on a 320x240 screen")
        program.click("stop")
        self.session.wait_for(lambda: commands(stubs) == ["systemctl stop nginx"], "Stop to run")
        self.assertEqual(program.copied_output(), panel_texts.STOP_TEXT.encode())
        _, _, w, h = program.geometry()
        self.assertTrue(w <= 320 and h <= 240, f"window {w}x{h} on a 320x240 screen")
        program.terminate()


if __name__ == "__main__":
    suite.main(accessibility=True)
