"""Runs a program as a background job of a terminal: `background_job.py TTY
PROGRAM ARGS...`. Makes TTY the controlling terminal of this session (the
caller started it as a session leader), hands the terminal's foreground to a
child process group that only holds it, and then becomes PROGRAM with its
standard output on the terminal, in a process group that is not the
foreground one. The holder ends when the program does."""
import fcntl
import os
import signal
import sys
import termios

tty, argv = sys.argv[1], sys.argv[2:]
fd = os.open(tty, os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
ready_r, ready_w = os.pipe()
life_r, life_w = os.pipe()
if os.fork() == 0:
    os.close(life_w)
    os.setpgid(0, 0)
    # A background group taking the foreground would get SIGTTOU itself.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(fd, os.getpgrp())
    os.write(ready_w, b"x")
    os.read(life_r, 1)  # end-of-file once the program is gone
    os._exit(0)
os.close(life_r)
os.read(ready_r, 1)
os.set_inheritable(life_w, True)
os.dup2(fd, 1)
os.close(fd)
os.execv(argv[0], argv)
