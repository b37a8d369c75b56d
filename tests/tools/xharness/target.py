"""What the suites drive, as CTest hands it over in the environment.

TOLMERAN is the binary, BUTTON_PROBE and ENV_LAUNCHER its two helpers (see
tests/robustness), TOLMERAN_SANITIZED the sanitizers the binary is built
with ("address,undefined", "thread", or empty for a plain build).

PYTHON is the interpreter with Debian's pyatspi and python-xlib: helpers
that read AT-SPI or X run under it whatever python3 is first on PATH.
"""
import os
import re

PYTHON = "/usr/bin/python3"

BINARY = os.environ.get("TOLMERAN", "")
BUTTON_PROBE = os.environ.get("BUTTON_PROBE", "")
ENV_LAUNCHER = os.environ.get("ENV_LAUNCHER", "")

# Their allocators keep freed memory (quarantine, shadow): resident memory
# can only be compared in plain builds.
SANITIZED = os.environ.get("TOLMERAN_SANITIZED", "")
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_REPORT = re.compile(
    rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|"
    rb"ThreadSanitizer: |runtime error: |UndefinedBehaviorSanitizer|"
    rb"ERROR: MemorySanitizer")

# How much slower than a plain build each sanitizer makes the program, as a
# factor for the waits: ThreadSanitizer's by far.
_SLOWDOWN = (("thread", 5.0), ("address", 2.0), ("undefined", 1.5))
SLOWDOWN = max([factor for name, factor in _SLOWDOWN if name in SANITIZED.split(",")],
               default=1.0)
