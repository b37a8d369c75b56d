"""The output area copied out the way a user copies it: click into it,
Ctrl+A, Ctrl+C, read the clipboard.

A window of the harness owns PRIMARY and CLIPBOARD first, synchronously;
each step is then proved by the program taking one back. Ctrl+A selects
the whole text, which makes the program the owner of PRIMARY: proof that
the click focused the area and the keys reached it. Ctrl+C then makes it
the owner of CLIPBOARD. (A marker put there by `xclip -i` raced the copy:
its forked child may take the clipboard only after the program has.)

The click is aimed from the window's size as read before it is sent, but
the program prints what it shows before it shows it, and the window may
widen in between: the click then lands where the left column now is. It is
aimed low, where that column has nothing but empty space, and it is sent
again, aimed afresh, when no selection came and the window has changed since
it was aimed. A window too wide for the output area to show on the screen
is moved left until it does. Keys the server provably never delivered to
the program's window are sent again too (xinput.type_into()). Each resend
is said so on standard error; input that arrived where it was aimed is
never sent again: a program that ignores it fails, with what was seen.
"""
import subprocess
import sys
import time

from xharness import xinput
from xharness.timing import HANG


def holder(session):
    """An unmapped window of session.xconn that can own a selection."""
    from Xlib import X
    return session.xconn.screen().root.create_window(
        0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)


def _take(d, owner, atoms):
    from Xlib import X
    for atom in atoms:
        owner.set_selection_owner(atom, X.CurrentTime)
    d.sync()
    if any(d.get_selection_owner(atom) != owner for atom in atoms):
        raise AssertionError("the harness could not take the selections")


def _aim(program):
    """Root coordinates of a point in the output area, the right column,
    above its foot; and the window's geometry they were taken from. A
    window more than twice as wide as the screen has that column off the
    screen: it is moved left first, as a user would drag it, until the
    column shows."""
    screen = program.session.xconn.screen()
    geometry = program.geometry()
    x0, y0, width, height = geometry
    area_left = x0 + width // 2 + 20
    if area_left >= screen.width_in_pixels:
        program.window.configure(x=x0 - (area_left - screen.width_in_pixels // 2))
        program.session.xconn.sync()
        geometry = program.session.wait_for(
            lambda: (lambda g: g if g[0] != x0 else None)(program.geometry()),
            "the window to move")
        x0, y0, width, height = geometry
        area_left = x0 + width // 2 + 20
    x = max(min(x0 + width * 3 // 4, screen.width_in_pixels - 1), area_left)
    y = min(y0 + height - 30, screen.height_in_pixels - 1)
    return (x, y), geometry


def _log(text):
    print(f"[clipboard] {text}", file=sys.stderr, flush=True)


def select_all(program, after_input=None):
    """Clicks into the output area and selects its whole text (Ctrl+A),
    proved by the program taking PRIMARY from the harness, which then owns
    CLIPBOARD. `after_input` is called once the input is sent (to release an
    action it is held behind)."""
    session = program.session
    d = session.xconn
    primary, clipboard = d.intern_atom("PRIMARY"), d.intern_atom("CLIPBOARD")
    owner = session.clipboard_holder()
    _take(d, owner, (primary, clipboard))

    deadline = time.monotonic() + HANG
    while True:
        point, aimed = _aim(program)
        xinput.fake_click(d, *point)
        delivered = xinput.type_into(program.session, program.window, ["a"], ctrl=True)
        if after_input:
            after_input()
            after_input = None

        def selected_or_moved():
            if d.get_selection_owner(primary) != owner:
                return "selected"
            return "moved" if program.geometry() != aimed else None
        outcome = session.wait_for(
            selected_or_moved,
            f"the program to select its text (keycodes {delivered} reached its window, "
            f"clicked at {point} of a window at {aimed})",
            timeout=max(deadline - time.monotonic(), 0))
        if outcome == "selected":
            break
        _log(f"the window went from {aimed} to {program.geometry()} before its text was "
             "selected; clicking into it again")


def copied_output(program, after_input=None):
    """The output area's text as UTF-8 bytes. `after_input` is called once
    the input is sent (to release an action it is held behind)."""
    select_all(program, after_input)
    session = program.session
    d = session.xconn
    clipboard = d.intern_atom("CLIPBOARD")
    owner = session.clipboard_holder()
    delivered = xinput.type_into(program.session, program.window, ["c"], ctrl=True)
    session.wait_for(
        lambda: d.get_selection_owner(clipboard) != owner,
        f"the program to own the clipboard (keycodes {delivered} reached its window)")
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                          env=session.env, capture_output=True, timeout=HANG,
                          **session.as_user)
    if done.returncode != 0:
        raise AssertionError("reading the clipboard failed: "
                             + done.stderr.decode(errors="replace"))
    return done.stdout
