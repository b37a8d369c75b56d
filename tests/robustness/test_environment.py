"""Bad environments: PATH empty, missing, huge, or full of entries that cannot
hold the command; names set twice. The program is started with the exact
environment through the launcher, and Reload's lines on standard output tell
what the lookup found."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import suite  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402

NOT_FOUND = b'exec: "systemctl": executable file not found in $PATH\n\n'
RELATIVE = (b'exec: "systemctl": cannot run executable found relative to current '
            b'directory\n\n')
FOUND = b"exit status 1\nreload ran\n\n"


def write_script(path, body, mode=0o755):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)


class Environment(ProgramTest):
    def setUp(self):
        super().setUp()
        s = self.session
        stubs = Stubs(s.runtime)
        self.stubs = stubs.dir
        self.env_log = s.path("env.log")
        stubs.add("systemctl", f'/usr/bin/env > {self.env_log}\necho "reload ran" >&2; exit 1\n')
        # Entries that cannot hold the command, each in its own way.
        os.mkdir(s.path("empty"))
        with open(s.path("a-file"), "w") as f:
            f.write("not a directory\n")
        os.makedirs(s.path("has-dir", "systemctl"))
        os.mkdir(s.path("not-executable"))
        write_script(s.path("not-executable", "systemctl"), "exit 0\n", mode=0o644)
        os.mkdir(s.path("unreadable"), 0o000)
        os.symlink("loop", s.path("loop"))
        os.mkdir(s.path("link-loop"))
        os.symlink("systemctl", s.path("link-loop", "systemctl"))
        os.mkdir(s.path("cwd"))
        write_script(s.path("cwd", "systemctl"), "exit 0\n")

    def base(self):
        env = self.session.program_env(path_dirs=None)
        return [f"{k}={v}" for k, v in env.items()]

    def reload_prints(self, name, entries, expected):
        program = self.session.launch(envp=self.base() + entries, name=name)
        program.wait_window()
        program.click("reload")
        self.session.wait_for(lambda: len(program.stdout()) >= len(expected) or not program.alive(),
                   "Reload's lines on standard output")
        self.assertEqual(program.stdout(), expected)
        program.terminate()

    def test_search_path(self):
        s = self.session
        bad = ":".join(s.path(p) for p in ("empty", "a-file", "has-dir", "not-executable",
                                           "unreadable", "loop", "link-loop"))
        # Short names: one environment string may not pass 128 KiB.
        many = ":".join(f"/absent{i}" for i in range(9999))
        cases = [
            ("empty", ["PATH="], NOT_FOUND),
            ("missing", [], NOT_FOUND),
            ("only separators", ["PATH=::::"], NOT_FOUND),
            ("10,000 entries, the last one holds it", [f"PATH={many}:{self.stubs}"], FOUND),
            ("10,000 entries, none holds it", [f"PATH={many}:{s.path('empty')}"], NOT_FOUND),
            ("entries that cannot hold it, then the stubs", [f"PATH={bad}:{self.stubs}"], FOUND),
            ("entries that cannot hold it only", [f"PATH={bad}"], NOT_FOUND),
            # A relative entry's match is refused, not passed over.
            ("relative entry first", [f"PATH=cwd:{self.stubs}"], RELATIVE),
            ("a long entry", [f"PATH={'/x' * 3000}:{self.stubs}"], FOUND),
        ]
        for i, (what, entries, expected) in enumerate(cases):
            with self.subTest(what):
                self.reload_prints(f"path{i}", entries, expected)

    def test_names_set_twice(self):
        # The lookup reads the first PATH, as getenv does; the command gets
        # each name once, with its last setting.
        cases = [
            ("first finds nothing", [f"PATH={self.session.path('empty')}",
                                     f"PATH={self.stubs}"], NOT_FOUND),
            ("first finds the stub", [f"PATH={self.stubs}", "PATH=/nonexistent",
                                      "TOLMERAN_TWICE=first", "TOLMERAN_TWICE=last"], FOUND),
        ]
        for i, (what, entries, expected) in enumerate(cases):
            with self.subTest(what):
                self.reload_prints(f"twice{i}", entries, expected)
        with open(self.env_log) as f:
            seen = f.read().splitlines()
        names = [line.split("=", 1)[0] for line in seen]
        self.assertEqual(sorted(names), sorted(set(names)), "a name reached the command twice")
        self.assertIn("PATH=/nonexistent", seen)
        self.assertIn("TOLMERAN_TWICE=last", seen)


if __name__ == "__main__":
    suite.main()
