"""Stands in for a screen reader on the bench's session bus: registers for
the events Orca listens to and drops them, so the toolkit's bridge sends
what it would send to a reader. Run by bench/run.sh until it is ended.
"""
import pyatspi


def main():
    for kind in ("object:", "focus:", "window:"):
        pyatspi.Registry.registerEventListener(lambda event: None, kind)
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
