"""Real input through XTEST, as a mouse and a keyboard would send it.

xdotool() runs xdotool on the session's display; pointer() and move_to()
read and place the pointer; click() clicks the middle of an accessible
object. fake_click() and fake_keys() queue XTEST events on a connection and
return once the server has them.

The X server delivers key presses to every client that asks for them on a
window, so a KeyWitness proves that keys reached the program's window
(rather than another one, or none while the focus was not there yet)
without taking anything from the program; type_into() sends keys again
only while none of them reached the window.
"""
import subprocess
import sys

from xharness.timing import HANG, scaled, wait_for

# How long the server may take to hand over keys it has already processed,
# and how often keys it never delivered are sent again.
DELIVERY = 5.0
ATTEMPTS = 3


def xdotool(session, *args):
    subprocess.run(["xdotool", *[str(a) for a in args]], env=session.env, check=True,
                   timeout=HANG, capture_output=True, **session.as_user)


def pointer(session):
    """Where the pointer is, in root coordinates."""
    d = session.x()
    try:
        reply = d.screen().root.query_pointer()
        return reply.root_x, reply.root_y
    finally:
        d.close()


def move_to(session, x, y):
    """Moves the pointer to root (x, y) and waits until the server has it
    there."""
    # `mousemove --sync` waits for a motion that never comes when the
    # pointer is already there.
    if pointer(session) != (x, y):
        xdotool(session, "mousemove", "--sync", x, y)


def middle(widget):
    """Root coordinates of the middle of an entry of atspi.accessible_tree()."""
    x, y, w, h = widget["extents"]
    return x + w // 2, y + h // 2


def fake_click(d, x, y):
    """A left click at root (x, y): move there, press, release."""
    from Xlib import X
    from Xlib.ext import xtest
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    xtest.fake_input(d, X.ButtonPress, 1)
    xtest.fake_input(d, X.ButtonRelease, 1)


def fake_keys(d, names, ctrl=False):
    """Presses and releases each key (X keysym names), with Control held
    around each when `ctrl`."""
    from Xlib import X, XK
    from Xlib.ext import xtest
    control = d.keysym_to_keycode(XK.string_to_keysym("Control_L"))
    for name in names:
        code = d.keysym_to_keycode(XK.string_to_keysym(name))
        if ctrl:
            xtest.fake_input(d, X.KeyPress, control)
        xtest.fake_input(d, X.KeyPress, code)
        xtest.fake_input(d, X.KeyRelease, code)
        if ctrl:
            xtest.fake_input(d, X.KeyRelease, control)


class KeyWitness:
    """Counts the key presses the server delivers to window `wid`, on a
    connection of its own."""

    def __init__(self, session, wid):
        from Xlib import X
        self.wid = wid
        self.seen = []
        self._d = session.x()
        self._d.create_resource_object("window", wid).change_attributes(
            event_mask=X.KeyPressMask)
        self._d.sync()

    def presses(self):
        """Key names (keycodes) delivered so far, in order."""
        from Xlib import X
        # A round trip first: whatever the server delivered before it is in.
        self._d.sync()
        while self._d.pending_events():
            event = self._d.next_event()
            if event.type == X.KeyPress and event.window.id == self.wid:
                self.seen.append(event.detail)
        return list(self.seen)

    def close(self):
        self._d.close()


def type_into(session, window, names, ctrl=False):
    """Gives `window` (a resource of session.xconn) the input focus, which
    nothing else gives without a window manager, and types `names` into it
    on session.xconn; returns the keycodes delivered to it. Keys none of
    which reached it are sent again, and said so on standard error."""
    from Xlib import X
    d = session.xconn
    witness = KeyWitness(session, window.id)
    try:
        for attempt in range(ATTEMPTS):
            if attempt:
                print(f"[xinput] no key of {'/'.join(names)} reached window {window.id:#x} "
                      f"(focus on {d.get_input_focus().focus}); sending them again",
                      file=sys.stderr, flush=True)
            window.set_input_focus(X.RevertToParent, X.CurrentTime)
            fake_keys(d, names, ctrl=ctrl)
            d.sync()
            try:
                return wait_for(witness.presses, "the keys to reach the window",
                                timeout=scaled(DELIVERY))
            except AssertionError:
                continue
        raise AssertionError(f"no key of {'/'.join(names)} reached window {window.id:#x} "
                             f"in {ATTEMPTS} tries")
    finally:
        witness.close()
