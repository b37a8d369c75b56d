"""The end of the program: the first SIGTERM, or the window's close, ends the
event loop at once and the window goes; no held or later press runs a
command after it; Reload's lines still waiting for standard output get two
seconds in all, however the reader reads; the exit status is 0."""
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import probe, suite, windows, xinput  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.target import SANITIZED  # noqa: E402
from xharness.timing import HANG  # noqa: E402
from test_output import read_available, unread  # noqa: E402

# Far longer than the two seconds the lines get: an exit later than this is
# a hang, not a slow machine.
EXIT_BOUND = 5.0

DATA = (b"w" * 99 + b"\n") * 20000  # 2 MB: past any pipe buffer
EXPECTED = b"exit status 1\n" + DATA + b"\n"


def read_all(fd, into):
    read_available(fd, into, lambda b: len(b) >= len(EXPECTED), HANG)


def read_slowly(fd, into):
    """4 KiB every 0.1 s: 2 MB would take 50 s."""
    while len(into) < len(EXPECTED):
        time.sleep(0.1)
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            continue
        except OSError:
            return
        if not chunk:
            return
        into += chunk


READERS = {
    "a reader who reads": read_all,
    "a slow reader": read_slowly,
    "a reader who never reads": None,
}


def window_viewable(session, wid):
    from Xlib import X, error
    d = session.x()
    try:
        return d.create_resource_object("window", wid).get_attributes().map_state == X.IsViewable
    except error.BadWindow:
        return False
    finally:
        d.close()


class Ending(ProgramTest):
    def end_with_lines_waiting(self, end, reader):
        fifo = self.session.path("stdout.fifo")
        os.mkfifo(fifo)
        # Opened for reading first, so the program's open does not wait.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        stubs = Stubs(self.session.runtime)
        path = os.path.join(stubs.dir, "stderr.bin")
        with open(path, "wb") as f:
            f.write(DATA)
        stubs.add("systemctl", f'if [ "$1" = reload ]; then cat {path} >&2; exit 1; fi\n'
                               f'if [ "$1" = stop ]; then\n{stubs.hold()}fi\nexit 0\n')
        program = self.session.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"],
                                      wrapper=["/bin/sh", "-c", f'exec "$0" >{fifo}'])
        program.wait_window()
        origin = program.geometry()[:2]
        rects = self.session.buttons()
        points = [probe.button_point(rects, word, origin) for word in ("stop", "quit")]

        # Reload's lines fill the pipe and wait; Stop's command holds still,
        # and Quit waits behind it.
        program.click("reload")
        self.session.wait_for(lambda: unread(fd) > 0, "Reload's first line")
        program.click("stop")
        self.session.wait_for(
            lambda: stubs.lines() == ["systemctl reload nginx", "systemctl stop nginx"], "Stop")
        program.click("quit")
        self.session.unwatch(program)

        requested = time.monotonic()
        end(program)
        # The program acts on the request when it reads it: the window goes
        # once it has. Only then does Stop's command end, when a Quit still
        # held would run.
        self.session.wait_for(
            lambda: not window_viewable(self.session, program.window.id)
            or program.process.poll() is not None, "the program to take the end request")
        stubs.do_release()
        got = bytearray()
        reading = None
        if reader and reader is not read_all:
            reading = threading.Thread(target=reader, args=(fd, got), daemon=True)
            reading.start()
        gone = None
        pressed = False
        while program.process.poll() is None and time.monotonic() - requested < HANG:
            since = time.monotonic() - requested
            if gone is None and not window_viewable(self.session, program.window.id):
                gone = since
                # The loop has ended: the lines still waiting go out now,
                # to a reader who reads.
                if reader is read_all:
                    reading = threading.Thread(target=reader, args=(fd, got), daemon=True)
                    reading.start()
            if not pressed and since > 0.3:
                # Presses after the end, where the buttons were.
                for point in points:
                    xinput.fake_click(self.session.xconn, *point)
                self.session.xconn.sync()
                pressed = True
            time.sleep(0.01)
        status = program.process.wait(HANG)
        ended = time.monotonic() - requested
        if reading:
            reading.join(HANG)
        self.log(f"window gone after {gone if gone is None else round(gone, 3)} s, exit after "
                 f"{ended:.3f} s, {len(got)} of {len(EXPECTED)} bytes read")
        self.assertEqual(status, 0)
        self.assertLess(ended, EXIT_BOUND, "the end waited for the reader")
        self.assertEqual(stubs.lines(), ["systemctl reload nginx", "systemctl stop nginx"],
                         "a command ran after the end")
        self.assertTrue(EXPECTED.startswith(bytes(got)), "the lines came out broken")
        # While the lines wait for a reader who never comes, the window is
        # already gone (a sanitizer's slowdown may take the GUI thread past
        # the two seconds).
        if reader is None and not SANITIZED:
            self.assertIsNotNone(gone, "the window stayed until the process ended")
        return got

    def test_each_road_with_each_reader(self):
        roads = {
            "SIGTERM": lambda program: program.process.send_signal(signal.SIGTERM),
            "SIGINT": lambda program: program.process.send_signal(signal.SIGINT),
            "window closed": lambda program: self.session.close_window(program.window.id),
        }
        for road, end in roads.items():
            for name, reader in READERS.items():
                with self.subTest(road=road, reader=name):
                    self.fresh_session()
                    got = self.end_with_lines_waiting(end, reader)
                    # Two megabytes through a pipe take a blink: a reader who
                    # reads gets them all in the time the lines are given.
                    if reader is read_all:
                        self.assertEqual(len(got), len(EXPECTED), "lines left behind")


class EndAsShown(ProgramTest):
    accessibility = True  # a session bus, as on a desktop: the first round comes later

    def test_a_signal_the_moment_the_window_shows(self):
        # The window can be on the screen before the loop's first round
        # (its first paint comes first): a signal sent then is still an end,
        # status 0, not the death of a program that never started. Sent as
        # soon as the window is seen, this caught about a third of the runs.
        for sig in (signal.SIGTERM, signal.SIGINT):
            for run in range(10):
                with self.subTest(signal=sig.name, run=run):
                    program = self.session.launch(name=f"shown-{sig.name}-{run}")
                    self.addCleanup(program.kill)
                    windows.find_window(self.session, program.pid, interval=0.001)
                    self.assertEqual(program.end_by(sig), 0)


if __name__ == "__main__":
    suite.main(accessibility=True)
