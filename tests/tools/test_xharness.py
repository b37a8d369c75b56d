"""The harness's own promises about cleaning up: what a run made goes when
the run is killed outright, and stays when the run ends the ordinary way;
each run names what it makes machine-wide for itself.

Usage: /usr/bin/python3 test_xharness.py
"""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
from xharness import procfs  # noqa: E402
from xharness.timing import wait_for  # noqa: E402


def child(code, *args):
    """Runs `code` in a Python of its own with the harness importable; its
    standard output is a pipe the test reads lines from."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args],
                            env=dict(os.environ, PYTHONPATH=TOOLS, PYTHONDONTWRITEBYTECODE="1"),
                            stdout=subprocess.PIPE, text=True)


class Cleanup(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="xharness-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def test_guard_undoes_only_when_its_process_dies_first(self):
        code = """
            import sys, time
            from xharness.processes import Guard
            guard = Guard(lambda: open(sys.argv[1], "w").close())
            if sys.argv[2] == "done":
                guard.done()
            print("ready", flush=True)
            time.sleep(60)
        """
        for ending, undone in (("killed", True), ("done", False)):
            with self.subTest(ending):
                marker = os.path.join(self.folder, ending)
                proc = child(code, marker, ending)
                self.assertEqual(proc.stdout.readline(), "ready\n")
                proc.kill()
                proc.wait()
                proc.stdout.close()
                if undone:
                    wait_for(lambda: os.path.exists(marker), "the guard to undo", timeout=30)
                else:
                    # The guard is gone with done(); nothing is left to undo later.
                    self.assertFalse(os.path.exists(marker))

    def test_watcher_ends_groups_and_removes_the_folder_of_a_killed_run(self):
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime)
        code = """
            import subprocess, sys, time
            from xharness.processes import Watcher
            watcher = Watcher(sys.argv[1])
            sleeper = subprocess.Popen(["sleep", "60"], start_new_session=True)
            watcher.track(sleeper.pid)
            print(sleeper.pid, flush=True)
            time.sleep(60)
        """
        proc = child(code, runtime)
        sleeper = int(proc.stdout.readline())
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        wait_for(lambda: not procfs.alive(sleeper), "the tracked group to end", timeout=30)
        wait_for(lambda: not os.path.exists(runtime), "the folder to go", timeout=30)


class Names(unittest.TestCase):
    def test_each_run_names_its_own(self):
        code = "from xharness.run import run_name; print(run_name('tolmeran-rb'))"
        names = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                env=dict(os.environ, PYTHONPATH=TOOLS), check=True).stdout.strip()
                 for _ in range(2)]
        self.assertNotEqual(names[0], names[1])
        for name in names:
            self.assertRegex(name, r"^tolmeran-rb-[0-9a-f]{8}$")
            self.assertLessEqual(len(name), 32)  # useradd's limit


if __name__ == "__main__":
    unittest.main(verbosity=2)
