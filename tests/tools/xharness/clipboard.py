"""The output area copied out the way a user copies it: click into it,
Ctrl+A, Ctrl+C, read the clipboard.

A window of the harness owns PRIMARY and CLIPBOARD first, synchronously;
each step is then proved by the program taking one back. Ctrl+A selects
the whole text, which makes the program the owner of PRIMARY: proof that
the click focused the area and the keys reached it. Ctrl+C then makes it
the owner of CLIPBOARD. (A marker put there by `xclip -i` raced the copy:
its forked child may take the clipboard only after the program has.)

Keys the server provably never delivered to the program's window (see
xinput.KeyWitness) are sent again, and said so on standard error; keys it
did deliver are never sent again: a program that ignores them fails, with
what was seen.
"""
import subprocess
import sys

from xharness import xinput
from xharness.timing import HANG, scaled, wait_for

# How long the server may take to hand over keys it has already processed.
DELIVERY = 5.0
ATTEMPTS = 3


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


def _focus_and_keys(program, names):
    """Gives the program's window the input focus (nothing else gives it
    without a window manager) and types Ctrl+`names`; returns the keycodes
    delivered to the window, sending again while none were."""
    from Xlib import X
    d = program.session.xconn
    witness = xinput.KeyWitness(program.session, program.window.id)
    try:
        for attempt in range(ATTEMPTS):
            if attempt:
                print(f"[clipboard] no key reached window {program.window.id:#x} "
                      f"(focus on {d.get_input_focus().focus}); sending Ctrl+{'/'.join(names)} "
                      "again", file=sys.stderr, flush=True)
            program.window.set_input_focus(X.RevertToParent, X.CurrentTime)
            xinput.fake_keys(d, names, ctrl=True)
            d.sync()
            try:
                return wait_for(witness.presses, "the keys to reach the window",
                                timeout=scaled(DELIVERY))
            except AssertionError:
                continue
        raise AssertionError(f"no key of Ctrl+{'/'.join(names)} reached the program's window "
                             f"in {ATTEMPTS} tries")
    finally:
        witness.close()


def copied_output(program, after_input=None):
    """The output area's text as UTF-8 bytes. `after_input` is called once
    the input is sent (to release an action it is held behind)."""
    session = program.session
    d = session.xconn
    primary, clipboard = d.intern_atom("PRIMARY"), d.intern_atom("CLIPBOARD")
    owner = session.clipboard_holder()
    _take(d, owner, (primary, clipboard))

    x0, y0, width, _ = program.geometry()
    xinput.fake_click(d, x0 + width * 3 // 4, y0 + 30)
    delivered = _focus_and_keys(program, ["a"])
    if after_input:
        after_input()
    program.session.wait_for(
        lambda: d.get_selection_owner(primary) != owner,
        f"the program to select its text (keycodes {delivered} reached its window)")
    delivered = _focus_and_keys(program, ["c"])
    program.session.wait_for(
        lambda: d.get_selection_owner(clipboard) != owner,
        f"the program to own the clipboard (keycodes {delivered} reached its window)")
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                          env=session.env, capture_output=True, timeout=HANG,
                          **session.as_user)
    if done.returncode != 0:
        raise AssertionError("reading the clipboard failed: "
                             + done.stderr.decode(errors="replace"))
    return done.stdout
