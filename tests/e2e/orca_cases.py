"""What the real screen reader, Orca, speaks of each press: run by
run_orca.py inside a throwaway root that holds Orca, speech-dispatcher with
espeak-ng and pulseaudio (with a null sink, without which Orca hangs at the
first key).

Orca writes its debug log, the record of its speech, to a pseudo-terminal:
Python writes a terminal line by line, so each line is read as it comes,
not in blocks once Orca ends. Every step waits for the speech it expects,
so nothing rests on timing.

Usage (as root, inside the root): /usr/bin/python3 orca_cases.py BINARY
"""
import os
import re
import subprocess
import sys
import threading
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xharness.processes import end_program  # noqa: E402
from xharness.session import Session  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402
from panel_texts import KILL_TEXT, START_TEXT, STOP_TEXT  # noqa: E402

BINARY = None
PRESS_BUTTON = os.path.join(HERE, "..", "accessibility", "press_button.py")
# A log entry begins with its time; its continuation lines are indented.
ENTRY = re.compile(r"^\d\d:\d\d:\d\d\.\d+ - ")


class OrcaLog:
    """Orca's debug log, read from a pseudo-terminal as Orca writes it."""

    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)  # no line-end rewriting, no echo
        self.terminal = os.ttyname(slave)
        self.slave = slave
        self.text = ""
        self.lock = threading.Lock()
        # Drained all the time: Orca would stop at a full terminal.
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.text += chunk.decode(errors="replace")

    def speech(self):
        """Every SPEECH OUTPUT entry so far, its text with blanks made one."""
        with self.lock:
            lines = self.text.split("\n")
        spoken, entry = [], None
        for line in lines[:-1]:  # the last may be incomplete
            if ENTRY.match(line):
                entry = None
                head = ENTRY.sub("", line)
                if head.startswith("SPEECH OUTPUT: "):
                    entry = [head[len("SPEECH OUTPUT: "):]]
                    spoken.append(entry)
            elif entry is not None:
                entry.append(line)
        said = []
        for parts in spoken:
            text = " ".join(" ".join(parts).split())
            # 'the text'{'established': False}
            said.append(re.sub(r"^'(.*)'\s*\{.*\}$", r"\1", text, flags=re.S))
        return said


def said(text):
    """A text as Orca's log shows it spoken: blanks made one, Orca's own
    full stop at the end left out."""
    return " ".join(text.split()).rstrip(".")


class Reader(unittest.TestCase):

    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)
        env = dict(self.session.env)
        # Orca itself turns the program's accessibility on, as on a desktop.
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")
        self.env = env
        logs = open(self.session.path("readers.log"), "wb")
        self.addCleanup(logs.close)
        self.session.start(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                            "--load=module-native-protocol-unix", "--load=module-null-sink",
                            "--load=module-always-sink"], env=env, stdout=logs, stderr=logs)
        wait_for(lambda: os.path.exists(self.session.path("pulse", "native")), "pulseaudio")
        self.log = OrcaLog()
        self.session.start(["orca", "--debug-file=" + self.log.terminal], env=env,
                           stdout=logs, stderr=logs)
        self.heard_up_to = 0
        self.wait_to_hear(["Screen reader on"])

        self.stubs = Stubs(self.session.runtime)
        self.addCleanup(self.stubs.remove)
        # Each command ends as its file says and writes what the other holds
        # to standard error; Start's waits for the release, so its failure
        # comes after its success text has been spoken.
        for name in ("systemctl", "sudo"):
            self.stubs.add(name, f'verb="$1"; [ "$1" = killall ] && verb=kill\n'
                                 f'[ "$verb" = start ] && {{\n{self.stubs.hold()}}}\n'
                                 f'cat "{self.stubs.dir}/$verb.err" >&2 2>/dev/null\n'
                                 f'exit $(cat "{self.stubs.dir}/$verb.status" 2>/dev/null'
                                 ' || echo 0)\n')
        self.proc = self.session.start([BINARY], env=dict(env, PATH=self.stubs.dir + ":/usr/bin:/bin"),
                                       die_with_us=False, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_program, self.proc)
        self.wid = self.session.find_window(self.proc.pid)
        self.session.xdotool("windowfocus", "--sync", self.wid)
        self.wait_to_hear(["TOLMERAN - Quenlivo frame"])

    def wait_to_hear(self, texts):
        """Waits until Orca has spoken `texts`, in this order, since the last
        wait; returns all it spoke meanwhile."""
        wanted = [said(t) for t in texts]

        def heard():
            spoken = [said(s) for s in self.log.speech()[self.heard_up_to:]]
            at = 0
            for number, text in enumerate(spoken):
                if at < len(wanted) and text == wanted[at]:
                    at += 1
                    if at == len(wanted):
                        return spoken[:number + 1]
            return None
        try:
            spoken = wait_for(heard, f"Orca to speak {wanted}")
        except AssertionError:
            self.fail(f"Orca did not speak {wanted}; since the step before it spoke "
                      f"{self.log.speech()[self.heard_up_to:]}")
        self.heard_up_to += len(spoken)
        return spoken

    def command_ends(self, verb, status, err=""):
        for suffix, content in ((".status", str(status)), (".err", err)):
            with open(os.path.join(self.stubs.dir, verb + suffix), "w") as f:
                f.write(content)

    def key(self, name):
        self.session.xdotool("key", name)

    def click(self, button):
        self.session.click(self.session.find(self.proc.pid, "push button", button))

    def press_accessibly(self, button):
        done = subprocess.run(["/usr/bin/python3", PRESS_BUTTON, str(self.proc.pid), button],
                              env=self.env, capture_output=True, timeout=HANG)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))

    def test_every_press_is_spoken_with_its_outcome(self):
        notification = "notification "
        # (what is done, how the commands end, what Orca is to speak)
        steps = [
            ("Tab to Start", lambda: self.key("Tab"), None, ["Start push button"]),
            ("Tab to Stop", lambda: self.key("Tab"), None, ["Stop push button"]),
            ("Space on Stop", lambda: self.key("space"), ("stop", 0, ""),
             ["space", "Last Action: stop Server", STOP_TEXT]),
            ("Space on Stop, failing", lambda: self.key("space"), ("stop", 3, ""),
             ["space", "Last Action: stop Server", "exit status 3"]),
            ("Tab to Reload", lambda: [self.key("Tab") for _ in range(3)], None,
             ["Reload push button"]),
            ("Space on Reload, failing", lambda: self.key("space"),
             ("reload", 1, "first line\nsecond line\n"),
             ["space", "Last Action: reload Server", "first line\nsecond line\n"]),
            ("a click on Stop", lambda: self.click("Stop"), ("stop", 0, ""),
             ["Last Action: stop Server", STOP_TEXT]),
            ("Tab to KILL", lambda: self.key("Tab"), None, ["KILL push button"]),
            ("Space on KILL", lambda: self.key("space"), ("kill", 0, ""),
             ["space", "Last Action: kill nginx Services", KILL_TEXT]),
            ("a reader's Press on Quit, failing", lambda: self.press_accessibly("Quit"),
             ("quit", 4, ""), ["Last Action: quit Server", "exit status 4"]),
            ("a click on Start, whose command fails later", lambda: self.click("Start"),
             ("start", 5, ""), ["Last Action: start Server", START_TEXT]),
            ("Start's failure", self.stubs.do_release, None, ["exit status 5"]),
        ]
        for what, act, command, texts in steps:
            with self.subTest(what):
                if command:
                    self.command_ends(*command)
                act()
                # Orca's word for the role comes before each announcement.
                wanted = [t if t in ("space",) or t.endswith("push button")
                          else notification + t for t in texts]
                self.wait_to_hear(wanted)
        print("SPOKEN:", flush=True)
        for text in self.log.speech():
            print("  " + text, flush=True)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
