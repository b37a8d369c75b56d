"""Presses push buttons of the application with process PID the way a
screen reader does: through each button's AT-SPI action "Press". Prints one
line per press once the call has returned.

Usage: /usr/bin/python3 press_button.py PID BUTTON...
"""
import sys

import pyatspi


def buttons_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return {b.name: b for b in pyatspi.findAllDescendants(
                app, lambda acc: acc.getRoleName() == "push button")}
    sys.exit(f"no application with pid {pid} on AT-SPI")


def press(button):
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        sys.exit(f"{button.name!r} has no Press action, only {names}")
    if not action.doAction(names.index("Press")):
        sys.exit(f"{button.name!r} refused its Press action")


def main():
    pid, wanted = int(sys.argv[1]), sys.argv[2:]
    buttons = buttons_of(pid)
    for name in wanted:
        press(buttons[name])
        print(name, flush=True)


if __name__ == "__main__":
    main()
