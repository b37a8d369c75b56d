"""Load: many presses queued behind a waiting action, many Start commands at
once. Nothing may be lost, leaked or left unreaped, and the window keeps
taking presses."""
import fcntl
import os
import random
import time

import harness as h

BUTTONS = ["start", "stop", "quit", "reopen", "reload", "kill"]


def settled(program):
    """Waits until every command of the program has ended and been reaped;
    fails naming the zombies if some never are."""
    def no_live_child():
        return not [c for c in h.children(program.pid) if c[1] != "Z"]
    h.wait_for(no_live_child, "the program's commands to end")
    try:
        h.wait_for(lambda: not h.zombies(program.pid), "every command to be reaped", timeout=10)
    except AssertionError:
        raise AssertionError(f"unreaped children: {h.zombies(program.pid)}")


class Load(h.TestCase):
    def test_thousand_presses_queued_behind_a_slow_stop(self):
        s = self.session
        log, hold = s.path("log"), s.path("hold")
        # Stop waits while `hold` exists; every other command returns at once.
        h.stub_commands(s.path("bin"), log, systemctl_body=(
            f'if [ "$1" = stop ] && [ -e {hold} ]; then\n'
            f'  echo held >> {log}\n'
            f'  while [ -e {hold} ]; do sleep 0.05; done\n'
            'fi\nexit 0\n'))
        program = s.start(path=s.path("bin") + ":/usr/bin:/bin")
        program.wait_window()

        # One round of every action first: the action thread, fonts and
        # caches exist before the baseline is taken.
        program.click(*BUTTONS)
        h.wait_for(lambda: len(h.read_log(log)) == len(BUTTONS), "the warm-up round")
        settled(program)
        time.sleep(0.5)
        rss_before = h.rss_kib(program.pid)
        fds_before = h.fd_kinds(h.open_fds(program.pid))

        open(hold, "w").close()
        program.click("stop")
        h.wait_for(lambda: h.read_log(log)[-1:] == ["held"], "the slow Stop to start")
        rng = random.Random(4)
        presses = [rng.choice(BUTTONS) for _ in range(1000)]
        program.click(*presses)
        time.sleep(1)  # let the X server hand all of it to the program
        first = len(h.read_log(log))
        self.assertEqual(first, len(BUTTONS) + 2, "a press ran while Stop was waiting")

        started = time.monotonic()
        os.unlink(hold)
        h.wait_for(lambda: len(h.read_log(log)) >= first + len(presses),
                   "every queued press to run its command", timeout=max(h.HANG, 300))
        drained = time.monotonic() - started
        settled(program)
        time.sleep(0.5)
        rss_after = h.rss_kib(program.pid)
        fds_after = h.fd_kinds(h.open_fds(program.pid))
        ran = h.read_log(log)[first:]
        self.log(f"1000 presses drained in {drained:.2f} s; VmRSS {rss_before} KiB before, "
                 f"{rss_after} KiB after ({rss_after - rss_before:+d} KiB); "
                 f"{len(fds_before)} descriptors before, {len(fds_after)} after; "
                 f"{h.thread_count(program.pid)} threads")

        # Waited-for actions run strictly in press order; Start's commands run
        # in the background, so only their number and earliest place are fixed.
        verbs = [h.VERB[p] + (" -KILL nginx" if p == "kill" else " nginx") for p in presses]
        self.assertEqual(len(ran), len(presses), "a press was lost or ran twice")
        self.assertEqual([v for v in ran if v != "start nginx"],
                         [v for v in verbs if v != "start nginx"])
        self.assertEqual(ran.count("start nginx"), verbs.count("start nginx"))
        # The k-th Start line logged has at least as many waited-for lines
        # before it as the k-th Start press had presses of them before it.
        waited_before_start = []
        waited = 0
        for verb in verbs:
            if verb == "start nginx":
                waited_before_start.append(waited)
            else:
                waited += 1
        waited = 0
        k = 0
        for verb in ran:
            if verb == "start nginx":
                self.assertGreaterEqual(waited, waited_before_start[k],
                                        f"start #{k} ran before the presses ahead of it")
                k += 1
            else:
                waited += 1

        if not h.SANITIZED:
            self.assertLessEqual(abs(rss_after - rss_before), 2048, "resident memory grew")
        self.assertEqual(h.new_fds(fds_before, fds_after), [])
        program.terminate()

    def test_two_hundred_starts_run_at_once_and_stop_is_not_held_up(self):
        s = self.session
        log, gate = s.path("log"), s.path("gate")
        # Start's command holds a shared lock on `gate` that the test keeps
        # exclusively: the 200 commands are all running at once for as long as
        # the test wants, on any machine, where a fixed sleep would race.
        h.stub_commands(s.path("bin"), log, systemctl_body=(
            f'if [ "$1" = start ]; then flock -s {gate} true; echo "start ended" >> {log}; fi\n'
            'exit 0\n'))
        program = s.start(path=s.path("bin") + ":/usr/bin:/bin")
        program.wait_window()
        program.click("stop")
        h.wait_for(lambda: h.read_log(log) == ["stop nginx"], "the warm-up Stop")
        settled(program)
        fds_before = h.fd_kinds(h.open_fds(program.pid))
        threads_before = h.thread_count(program.pid)

        with open(gate, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            program.click(*["start"] * 200)

            def running():
                return len([c for c in h.children(program.pid) if c[1] != "Z"]) == 200
            h.wait_for(running, "200 start commands running at once")
            self.assertEqual(h.read_log(log).count("start nginx"), 200)
            threads_busy = h.thread_count(program.pid)

            # Taken while all 200 still run, and run without waiting for them.
            program.click("stop")
            h.wait_for(lambda: h.read_log(log)[-1:] == ["stop nginx"], "Stop to run")
            self.assertNotIn("start ended", h.read_log(log))
            fcntl.flock(lock, fcntl.LOCK_UN)

        h.wait_for(lambda: h.read_log(log).count("start ended") == 200,
                   "the 200 start commands to end")
        settled(program)
        h.wait_for(lambda: h.thread_count(program.pid) <= threads_before,
                   "Start's background threads to end")
        fds_after = h.fd_kinds(h.open_fds(program.pid))
        self.log(f"threads {threads_before} before, {threads_busy} with 200 starts running, "
                 f"{h.thread_count(program.pid)} after; descriptors {len(fds_before)} before, "
                 f"{len(fds_after)} after")
        self.assertEqual(h.new_fds(fds_before, fds_after), [])
        program.terminate()


if __name__ == "__main__":
    h.main()
