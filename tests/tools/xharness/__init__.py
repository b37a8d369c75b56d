"""The harness of the suites that drive the real binary, one module per job.

    target     what is under test: the binary, its helpers, its sanitizers
    timing     how long a step may take, and the one way to wait for it
    procfs     readings of a process from /proc: state, children, memory,
               threads, descriptors
    processes  starting children with default signal dispositions, ending
               their process groups, the subreaper sweep and the watcher
               that cleans up should the runner be killed outright
    session    Session: Xvfb, a session bus and the AT-SPI bus in a private
               runtime folder, for programs started there
    windows    X windows: finding a program's window, its facts, closing it
               the way a window manager does
    xinput     real input through XTEST: pointer moves, clicks, keys, each
               proved to have reached the X server
    atspi      what the program shows, read over AT-SPI
    clipboard  the output area copied out the way a user copies it
    ping       how long the program's GUI thread takes to answer
    stubs      stub commands for PATH that log each call
    users      an ordinary user of the run's own, for limits root passes by
    probe      where the buttons are, from the button probe
    launcher   Program: the binary started with its streams in files,
               optionally under odd launch conditions
    suite      a suite's entry point (its binary argument, skips) and the
               TestCase bases that hold a session

Import what a suite uses from the module that does it; nothing here
re-exports the rest.
"""
