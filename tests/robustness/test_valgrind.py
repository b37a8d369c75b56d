"""valgrind's memcheck over a run of every action: no block definitely lost
with a frame in the program's own sources.

The program ends with _exit(0); valgrind still runs its leak check then,
since it sees the exit_group system call whatever called it, so SIGTERM
ends the run as a user's would."""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402

SOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def definitely_lost(report):
    """The loss records of definitely lost blocks, each as its lines."""
    records, current = [], None
    for line in report.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if re.match(r"[\d,]+ (\(.*\) )?bytes in [\d,]+ blocks are definitely lost", body):
            current = [body]
            records.append(current)
        elif current is not None and re.match(r"\s+(at|by) 0x", body):
            current.append(body)
        else:
            current = None
    return records


class Valgrind(ProgramTest):
    def test_no_definite_leak_in_our_code(self):
        s = self.session
        stubs = Stubs(s.runtime)
        for name in ("systemctl", "sudo"):
            stubs.add(name, 'if [ "$1" = reload ]; then echo failed >&2; exit 1; fi\nexit 0\n')
        report = s.path("memcheck.txt")
        program = s.launch(
            path_dirs=[stubs.dir, "/usr/bin", "/bin"],
            wrapper=["valgrind", "--tool=memcheck", "--leak-check=full",
                     "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                     "--fullpath-after=", "--num-callers=40", f"--log-file={report}"])
        program.wait_window(timeout=max(HANG, 300))
        buttons = ["start", "stop", "quit", "reopen", "reload", "kill"]
        # Twice round: what the first round sets up once is not counted as
        # lost, but a leak per press is.
        program.click(*buttons, *buttons)
        s.wait_for(lambda: len(stubs.lines()) == 2 * len(buttons), "every action to run",
                   timeout=max(HANG, 300))
        s.wait_for(lambda: program.stdout().count(b"exit status 1\nfailed\n\n") == 2,
                   "both Reloads to print", timeout=max(HANG, 300))
        program.terminate()
        with open(report) as f:
            text = f.read()
        self.assertIn("LEAK SUMMARY", text, "valgrind ran no leak check")
        ours = [r for r in definitely_lost(text) if any(SOURCES + "/" in f for f in r[1:])]
        summary = re.search(r"definitely lost: .*", text)
        self.log(summary.group(0) if summary else "no definite loss")
        self.assertEqual(ours, [], "\n\n".join("\n".join(r) for r in ours))


if __name__ == "__main__":
    if not shutil.which("valgrind"):
        print("SKIPPED: valgrind is not installed")
        sys.exit(suite.SKIP)
    suite.main()
