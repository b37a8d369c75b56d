"""Few descriptors at start (ulimit -n): too few for the window ends the
start-up with a line and status 1; a low limit sends the window's images
over the display connection, so that no shared-memory descriptor is needed
to draw; a soft limit too low for the window to start under a higher hard
one is raised, and only then. Where the window starts, it answers over
AT-SPI, its buttons work and a command gets the soft limit the program runs
with: the launcher's, unless it had to be raised."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402
from panel_texts import STOP_TEXT  # noqa: E402

# The X server's shared-memory images, as the program maps them.
SHARED_IMAGE = "/memfd:xorg"


def soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-files limit")


def maps_shared_images(pid):
    with open(f"/proc/{pid}/maps") as f:
        return SHARED_IMAGE in f.read()


class Descriptors(ProgramTest):
    accessibility = True

    def test_start_under_descriptor_limits(self):
        s = self.session
        made = Stubs(s.runtime)
        commands_limit = os.path.join(made.dir, "soft-limit")
        made.add("systemctl", f"ulimit -n > '{commands_limit}'\n")
        # soft, hard; the soft limit it runs with and whether it draws
        # through shared memory, or None where it must not start.
        cases = [
            (8, 8, None),
            (18, 18, None),
            (19, 19, (19, False)),
            (40, 4096, (40, False)),
            (8, 4096, (1024, True)),
            (100, 100, (100, True)),
        ]
        for soft, hard, runs in cases:
            with self.subTest(soft=soft, hard=hard):
                program = s.launch(path_dirs=[made.dir, "/usr/bin", "/bin"],
                                   wrapper=["prlimit", f"--nofile={soft}:{hard}", "--"],
                                   name=f"nofile-{soft}-{hard}")
                self.addCleanup(program.kill)
                if runs is None:
                    self.assertEqual(program.process.wait(HANG), 1)
                    s.unwatch(program)
                    # 0, 1 and 2 are open; the rest below the limit is free.
                    self.assertEqual(program.stderr().decode(),
                                     f"tolmeran: cannot start: only {soft - 3} file "
                                     f"descriptors can be opened (ulimit -n {soft}); "
                                     "it needs 16\n")
                    continue
                running_soft, shared = runs
                program.wait_window()
                s.click(s.find(program.pid, "push button", "Stop"))
                s.wait_for(lambda: s.panel_texts(program.pid) ==
                           ("Last Action: stop Server", STOP_TEXT), "Stop's texts over AT-SPI")
                self.assertEqual(soft_limit(program.pid), running_soft)
                with open(commands_limit) as f:
                    self.assertEqual(int(f.read()), running_soft)
                self.assertEqual(maps_shared_images(program.pid), shared)
                self.assertEqual(program.end_by(), 0)
                self.assertEqual(program.stderr(), b"")


if __name__ == "__main__":
    suite.main(accessibility=True)
