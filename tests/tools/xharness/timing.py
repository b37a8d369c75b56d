"""How long a step may take before it counts as hung, and wait_for().

HANG is generous: only hangs should ever reach it. It is 60 s times the
sanitizers' slowdown (target.SLOWDOWN), or XSESSION_HANG_SECONDS when set.
Short waits that are a proof of their own (did the input arrive?) scale by
the same factor through scaled().
"""
import os
import time

from xharness.target import SLOWDOWN

HANG = float(os.environ.get("XSESSION_HANG_SECONDS") or 60 * SLOWDOWN)


def scaled(seconds):
    """`seconds` as long as the build under test needs for it."""
    return seconds * SLOWDOWN


def wait_for(predicate, what, timeout=HANG, interval=0.05):
    """Polls until predicate() is truthy and returns its value; raises
    AssertionError naming `what` when it never is."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)
