"""X windows of a session's display, read and closed as a window manager
would: find_window() waits for the mapped top-level window of a process,
window_facts() reads its title, size and WM_NORMAL_HINTS, close_window()
sends it WM_DELETE_WINDOW. Each call opens its own connection to the
display, so no reply is mixed up with the session's input connection.
"""
from xharness import procfs
from xharness.timing import HANG, wait_for


def find_window(session, pid, timeout=HANG, interval=0.05):
    """The mapped top-level window of process `pid` (its X id), looked for
    every `interval` seconds."""
    def look():
        from Xlib import X
        from Xlib.error import BadWindow
        if not procfs.alive(pid):
            raise AssertionError(f"process {pid} ended before it showed a window")
        d = session.x()
        try:
            pid_atom = d.intern_atom("_NET_WM_PID")
            for win in d.screen().root.query_tree().children:
                try:
                    prop = win.get_full_property(pid_atom, X.AnyPropertyType)
                    if prop and pid in prop.value and \
                            win.get_attributes().map_state == X.IsViewable:
                        return win.id
                except BadWindow:
                    continue  # destroyed since the tree was read
        finally:
            d.close()
        return None
    return wait_for(look, f"the window of process {pid}", timeout, interval)


def window_facts(session, wid):
    """Title, geometry and WM_NORMAL_HINTS of window `wid`."""
    from Xlib import Xatom
    d = session.x()
    try:
        win = d.create_resource_object("window", wid)
        geo = win.get_geometry()
        hints = win.get_wm_normal_hints()
        utf8 = d.intern_atom("UTF8_STRING")
        net_name = win.get_full_property(d.intern_atom("_NET_WM_NAME"), utf8)
        wm_name = win.get_full_property(Xatom.WM_NAME, 0)

        def text(prop):
            if not prop:
                return None
            value = prop.value
            return value.decode() if isinstance(value, bytes) else value
        return {
            "net_wm_name": text(net_name), "wm_name": text(wm_name),
            "width": geo.width, "height": geo.height,
            "min": (hints.min_width, hints.min_height) if hints else None,
            "max": (hints.max_width, hints.max_height) if hints else None,
            "hint_flags": hints.flags if hints else 0,
            "protocols": [d.get_atom_name(a) for a in (win.get_wm_protocols() or [])],
        }
    finally:
        d.close()


def close_window(session, wid):
    """What a window manager does when the user closes the window:
    a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW."""
    from Xlib import X, protocol
    d = session.x()
    try:
        win = d.create_resource_object("window", wid)
        protocols = d.intern_atom("WM_PROTOCOLS")
        event = protocol.event.ClientMessage(
            window=win, client_type=protocols,
            data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        win.send_event(event, event_mask=X.NoEventMask)
        d.flush()
        d.sync()
    finally:
        d.close()


def geometry(session, window):
    """x, y, width, height of `window` (a resource of session.xconn) on the
    screen."""
    g = window.get_geometry()
    origin = window.translate_coords(session.xconn.screen().root, 0, 0)
    return -origin.x, -origin.y, g.width, g.height
