"""Load: many presses queued behind a waiting action, many Start commands at
once. Nothing may be lost, leaked or left unreaped, and the window keeps
taking presses."""
import fcntl
import os
import random
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs, suite, target  # noqa: E402
from xharness.stubs import Stubs  # noqa: E402
from xharness.suite import ProgramTest  # noqa: E402
from xharness.timing import HANG  # noqa: E402

# How many ends the busy-loop case measures; LOAD_ENDS=200 for the full
# distribution.
ENDS_UNDER_LOAD = int(os.environ.get("LOAD_ENDS", "20"))
BUTTONS = ["start", "stop", "quit", "reopen", "reload", "kill"]
# The command line each button's stub logs.
COMMAND = {"start": "systemctl start nginx", "stop": "systemctl stop nginx",
           "quit": "systemctl quit nginx", "reopen": "systemctl restart nginx",
           "reload": "systemctl reload nginx", "kill": "sudo killall -KILL nginx"}


def settled(session, program):
    """Waits until every command of the program has ended and been reaped;
    fails naming the zombies if some never are."""
    def no_live_child():
        return not [c for c in procfs.children(program.pid) if c[1] != "Z"]
    session.wait_for(no_live_child, "the program's commands to end")
    try:
        session.wait_for(lambda: not procfs.zombies(program.pid), "every command to be reaped",
                         timeout=10)
    except AssertionError:
        raise AssertionError(f"unreaped children: {procfs.zombies(program.pid)}")


class Load(ProgramTest):
    def test_thousand_presses_queued_behind_a_slow_stop(self):
        s = self.session
        stubs = Stubs(s.runtime)
        hold = s.path("hold")
        log = stubs.lines
        # Stop waits while `hold` exists; every other command returns at once.
        for name in ("systemctl", "sudo"):
            stubs.add(name, f'if [ "$1" = stop ] && [ -e {hold} ]; then\n'
                            f'  echo held >> {stubs.log}\n'
                            f'  while [ -e {hold} ]; do sleep 0.05; done\n'
                            'fi\nexit 0\n')
        program = s.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"])
        program.wait_window()

        # One round of every action first: the action thread, fonts and
        # caches exist before the baseline is taken.
        program.click(*BUTTONS)
        s.wait_for(lambda: len(log()) == len(BUTTONS), "the warm-up round")
        settled(s, program)
        time.sleep(0.5)
        rss_before = procfs.rss_kib(program.pid)
        fds_before = procfs.fd_kinds(procfs.open_fds(program.pid))

        open(hold, "w").close()
        program.click("stop")
        s.wait_for(lambda: log()[-1:] == ["held"], "the slow Stop to start")
        rng = random.Random(4)
        presses = [rng.choice(BUTTONS) for _ in range(1000)]
        program.click(*presses)
        time.sleep(1)  # let the X server hand all of it to the program
        first = len(log())
        self.assertEqual(first, len(BUTTONS) + 2, "a press ran while Stop was waiting")

        started = time.monotonic()
        os.unlink(hold)
        s.wait_for(lambda: len(log()) >= first + len(presses),
                   "every queued press to run its command", timeout=max(HANG, 300))
        drained = time.monotonic() - started
        settled(s, program)
        time.sleep(0.5)
        rss_after = procfs.rss_kib(program.pid)
        fds_after = procfs.fd_kinds(procfs.open_fds(program.pid))
        ran = log()[first:]
        self.log(f"1000 presses drained in {drained:.2f} s; VmRSS {rss_before} KiB before, "
                 f"{rss_after} KiB after ({rss_after - rss_before:+d} KiB); "
                 f"{len(fds_before)} descriptors before, {len(fds_after)} after; "
                 f"{procfs.thread_count(program.pid)} threads")

        # Waited-for actions run strictly in press order; Start's commands run
        # in the background, so only their number and earliest place are fixed.
        verbs = [COMMAND[p] for p in presses]
        start = COMMAND["start"]
        self.assertEqual(len(ran), len(presses), "a press was lost or ran twice")
        self.assertEqual([v for v in ran if v != start], [v for v in verbs if v != start])
        self.assertEqual(ran.count(start), verbs.count(start))
        # The k-th Start line logged has at least as many waited-for lines
        # before it as the k-th Start press had presses of them before it.
        waited_before_start = []
        waited = 0
        for verb in verbs:
            if verb == start:
                waited_before_start.append(waited)
            else:
                waited += 1
        waited = 0
        k = 0
        for verb in ran:
            if verb == start:
                self.assertGreaterEqual(waited, waited_before_start[k],
                                        f"start #{k} ran before the presses ahead of it")
                k += 1
            else:
                waited += 1

        if not target.SANITIZED:
            self.assertLessEqual(abs(rss_after - rss_before), 2048, "resident memory grew")
        self.assertEqual(procfs.new_fds(fds_before, fds_after), [])
        program.terminate()

    def test_two_hundred_starts_run_at_once_and_stop_is_not_held_up(self):
        s = self.session
        stubs = Stubs(s.runtime)
        log, gate = stubs.lines, s.path("gate")
        # Start's command holds a shared lock on `gate` that the test keeps
        # exclusively: the 200 commands are all running at once for as long as
        # the test wants, on any machine, where a fixed sleep would race.
        stubs.add("systemctl", f'if [ "$1" = start ]; then flock -s {gate} true; '
                               f'echo "start ended" >> {stubs.log}; fi\nexit 0\n')
        program = s.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"])
        program.wait_window()
        program.click("stop")
        s.wait_for(lambda: log() == ["systemctl stop nginx"], "the warm-up Stop")
        settled(s, program)
        fds_before = procfs.fd_kinds(procfs.open_fds(program.pid))
        threads_before = procfs.thread_count(program.pid)

        with open(gate, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            program.click(*["start"] * 200)

            def running():
                return len([c for c in procfs.children(program.pid) if c[1] != "Z"]) == 200
            s.wait_for(running, "200 start commands running at once")
            # A command runs before its stub has logged its line.
            s.wait_for(lambda: log().count("systemctl start nginx") == 200,
                       "the 200 start commands to log their command lines")
            threads_busy = procfs.thread_count(program.pid)

            # Taken while all 200 still run, and run without waiting for them.
            program.click("stop")
            s.wait_for(lambda: log()[-1:] == ["systemctl stop nginx"], "Stop to run")
            self.assertNotIn("start ended", log())
            fcntl.flock(lock, fcntl.LOCK_UN)

        s.wait_for(lambda: log().count("start ended") == 200, "the 200 start commands to end")
        settled(s, program)
        s.wait_for(lambda: procfs.thread_count(program.pid) <= threads_before,
                   "Start's background threads to end")
        fds_after = procfs.fd_kinds(procfs.open_fds(program.pid))
        self.log(f"threads {threads_before} before, {threads_busy} with 200 starts running, "
                 f"{procfs.thread_count(program.pid)} after; descriptors {len(fds_before)} before, "
                 f"{len(fds_after)} after")
        self.assertEqual(procfs.new_fds(fds_before, fds_after), [])
        program.terminate()

    def test_signals_end_the_program_at_once_beside_busy_loops(self):
        """SIGTERM with four busy loops on the program's own two cores and
        nothing waiting for standard output: the program ends with status 0
        every time; how long each end took is logged (median, longest)."""
        s = self.session
        # The session's bus runs before the loops do, as a desktop's does:
        # without one, libdbus would autolaunch a bus at the first start, on
        # the busy cores, and that may take longer than the program gives a
        # bus before it goes on without it (and says so).
        s.start_session_bus()
        cores = sorted(os.sched_getaffinity(0))[:2]
        pinned = ["taskset", "-c", ",".join(map(str, cores))]
        loops = [subprocess.Popen(["taskset", "-c", str(cores[i % len(cores)]), "sh", "-c",
                                   "while :; do :; done"]) for i in range(4)]
        for loop in loops:
            self.addCleanup(loop.wait)
            self.addCleanup(loop.kill)
        stubs = Stubs(s.runtime)
        stubs.add("systemctl", "exit 0\n")
        took = []
        for n in range(ENDS_UNDER_LOAD):
            program = s.launch(path_dirs=[stubs.dir, "/usr/bin", "/bin"], wrapper=pinned,
                               name=f"busy-{n}")
            self.addCleanup(program.kill)
            program.wait_window()
            # A press taken proves the loop runs: the signal is the program's.
            program.click("stop")
            s.wait_for(lambda: len(stubs.lines()) == n + 1, "Stop's command")
            s.unwatch(program)
            sent = time.monotonic()
            program.process.send_signal(signal.SIGTERM)
            status = program.process.wait(HANG)
            took.append(time.monotonic() - sent)
            self.assertEqual(status, 0, program.stderr())
            self.assertEqual(program.stderr(), b"")
        self.log(f"{len(took)} ends beside 4 busy loops on cores {cores}: median "
                 f"{statistics.median(took) * 1000:.1f} ms, longest {max(took) * 1000:.1f} ms")


if __name__ == "__main__":
    suite.main()
