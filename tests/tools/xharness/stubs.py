"""Stub commands for the front of PATH.

Stubs(parent) makes a folder of them under `parent`. Each stub logs its pid,
name and arguments, one line per run, then does what its body says. A stub
that must hold still waits for a release file (hold(), do_release()), so no
case depends on timing.
"""
import os
import re
import shutil
import tempfile
import textwrap


class Stubs:
    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(prefix="stubs-", dir=parent)
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "calls.log")
        self.release = os.path.join(self.dir, "release")

    def add(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"echo \"$$ {name} $*\" >> '{self.log}'\n"
                    + textwrap.dedent(body))
        os.chmod(path, 0o755)

    def hold(self):
        """Shell lines that wait for do_release() (at most two minutes)."""
        return (f"i=0; while [ ! -e '{self.release}' ] && [ $i -lt 1200 ]; do\n"
                "  sleep 0.1; i=$((i+1)); done\n")

    def do_release(self):
        open(self.release, "w").close()

    def calls(self):
        """[pid, "name args"] of each line in the log."""
        return [line.split(" ", 1) for line in self.lines(with_pids=True)]

    def lines(self, with_pids=False):
        """The log's lines; a stub's own have their pid taken off unless
        asked for. Lines a body adds itself are as it wrote them."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return lines if with_pids else [re.sub(r"^\d+ ", "", line) for line in lines]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
