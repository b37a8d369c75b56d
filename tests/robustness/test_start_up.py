"""A start-up that cannot finish ends clearly: the n-th thread the program
asks for is refused (EAGAIN, by a preloaded shim), for every n that a
start-up reaches, once or from then on; a display never answers, or stops
after its first reply. Each run either shows the window (a refused thread
that was tried again) or ends with status 1 and one line on standard error
naming what it waited for; it never hangs."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite, windows  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402
from test_launch import free_display  # noqa: E402

SHIM = os.environ.get("THREAD_REFUSAL", "")
CANNOT_START = b"tolmeran: cannot start: "


def shim_env(session, name, refused=None, onwards=False):
    env = {"LD_PRELOAD": SHIM, "THREAD_REFUSAL_COUNT": session.path(name + ".count")}
    if refused is not None:
        env["THREAD_REFUSAL_FROM"] = str(refused)
    if onwards:
        env["THREAD_REFUSAL_ONWARDS"] = "1"
    # The shim is not instrumented and comes before the sanitizer's runtime.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def threads_asked(session, name):
    try:
        with open(session.path(name + ".count")) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return 0


class ThreadRefused(ProgramTest):
    def window_or_end(self, program):
        """("window", None) once the window shows, or ("ended", status)."""
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline:
            if program.process.poll() is not None:
                self.session.unwatch(program)
                return "ended", program.process.returncode
            try:
                windows.find_window(self.session, program.pid, timeout=0.2)
                return "window", None
            except AssertionError:
                continue
        program.kill()
        self.fail(f"{program.name}: neither a window nor an end after {HANG:.0f} s; "
                  f"standard error:\n{program.stderr().decode(errors='replace')}")

    def test_every_thread_of_the_start_up_refused(self):
        if not SHIM:
            self.fail("THREAD_REFUSAL must be set")
        s = self.session
        # How many threads a whole start-up asks for, up to its window.
        program = s.launch(env=shim_env(s, "count"), name="count")
        program.wait_window()
        asked = threads_asked(s, "count")
        self.assertEqual(program.end_by(), 0)
        self.assertGreater(asked, 0, "the shim saw no thread: it was not preloaded")
        self.log(f"a start-up asks for {asked} threads")

        for onwards in (False, True):
            for n in range(1, asked + 1):
                with self.subTest(refused=n, onwards=onwards):
                    name = f"refused-{n}-{'onwards' if onwards else 'once'}"
                    program = s.launch(env=shim_env(s, name, n, onwards), name=name)
                    self.addCleanup(program.kill)
                    seen, status = self.window_or_end(program)
                    stderr = program.stderr()
                    self.log(f"{name}: {seen} {status if status is not None else ''} "
                             f"{stderr.decode(errors='replace').strip()}")
                    if seen == "window":
                        # A refused thread the program tried again: it works.
                        self.assertFalse(onwards and threads_asked(s, name) < n,
                                         "the refusal was never reached")
                        self.assertEqual(program.end_by(), 0)
                        self.assertEqual(stderr, b"")
                        continue
                    self.assertEqual(status, 1, stderr)
                    self.assertTrue(stderr.startswith(CANNOT_START), stderr)
                    self.assertTrue(stderr.endswith(b"\n") and stderr.count(b"\n") == 1,
                                    f"not one line: {stderr!r}")


class StalledDisplay:
    """An X display on the abstract socket libxcb tries first, in front of
    the session's Xvfb: it passes on everything the program sends and, of
    the server's answers, only the first `replies` (0: not even the
    connection's set-up), then nothing more, the connection kept open."""

    def __init__(self, real_display, replies):
        number = int(free_display()[1:])
        while True:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.server.bind(f"\0/tmp/.X11-unix/X{number}")
                break
            except OSError:
                self.server.close()
                number += 1
        self.server.listen(4)
        self.display = f":{number}"
        self.real = f"/tmp/.X11-unix/X{real_display.split(':')[1].split('.')[0]}"
        self.replies = replies
        self.open = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.real)
            self.open += [client, upstream]
            threading.Thread(target=self._pass, args=(client, upstream), daemon=True).start()
            if self.replies:
                threading.Thread(target=self._set_up_only, args=(upstream, client),
                                 daemon=True).start()

    @staticmethod
    def _pass(source, sink):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass

    @staticmethod
    def _set_up_only(source, sink):
        """The connection's set-up answer, whole: 8 bytes, then as many
        4-byte words as its header says."""
        data = b""
        try:
            while len(data) < 8 or len(data) < 8 + 4 * struct.unpack_from("=H", data, 6)[0]:
                chunk = source.recv(65536)
                if not chunk:
                    return
                data += chunk
            sink.sendall(data[:8 + 4 * struct.unpack_from("=H", data, 6)[0]])
        except OSError:
            pass

    def close(self):
        self.server.close()
        for s in self.open:
            s.close()


class DisplayStalls(ProgramTest):
    """Two displays that stop answering, the program waiting in its
    connection: the start-up's last-resort bound ends it once a minute has
    passed and nothing has moved since."""

    def test_a_display_that_stops_answering_ends_the_start_up(self):
        line = (b"tolmeran: cannot start: nothing has moved for 10 s while waiting for the "
                b"display (after 60 s)\n")
        programs = []
        for what, replies in (("never answers", 0), ("stops after its first reply", 1)):
            display = StalledDisplay(self.session.env["DISPLAY"], replies)
            self.addCleanup(display.close)
            # No bus: libdbus's default would autolaunch one on this display.
            program = self.session.launch(env={"DISPLAY": display.display,
                                               "QT_QPA_PLATFORM": "xcb",
                                               "DBUS_SESSION_BUS_ADDRESS": "disabled:"},
                                          name=what.replace(" ", "-"))
            self.addCleanup(program.kill)
            self.session.unwatch(program)
            programs.append((what, program))
        # Both wait side by side: one minute and some seconds in all.
        for what, program in programs:
            with self.subTest(what):
                status = program.process.wait(HANG)
                self.assertEqual((status, program.stderr()), (1, line))


if __name__ == "__main__":
    suite.main()
