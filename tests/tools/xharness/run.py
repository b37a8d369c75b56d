"""Names of this run's own, for whatever is seen machine-wide (a container,
a system user): two checkouts, or two runs of one, can then run side by side,
and each cleans up only what it made.

The name is a fixed prefix and a short hash of the build folder under test
(where TOLMERAN lives, else the working folder) and this process's pid.
"""
import hashlib
import os

from xharness.target import BINARY

_SOURCE = f"{os.path.dirname(BINARY) if BINARY else os.getcwd()}:{os.getpid()}"
RUN_ID = hashlib.sha256(_SOURCE.encode()).hexdigest()[:8]


def run_name(prefix):
    """`prefix`-RUN_ID: short enough for a user name (32) and a host name."""
    return f"{prefix}-{RUN_ID}"
