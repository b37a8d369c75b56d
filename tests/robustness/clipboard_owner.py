"""A clipboard owner of the kind a desktop may have: run as
`clipboard_owner.py deaf|dying|live SIZE`, it takes CLIPBOARD and PRIMARY on
$DISPLAY, says "ready" on standard output, and then

  deaf   never answers a request;
  live   answers TARGETS and gives SIZE bytes of text as UTF8_STRING,
         incrementally (INCR) when they do not fit in one request;
  dying  does the same, but ends outright after the first piece of an
         incremental transfer.

It runs until it is killed, or, dying, until it dies."""
import os
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

# What one request of the X protocol carries, with room for its header.
CHUNK = 64 * 1024


def text(size):
    line = b"pasted " + b"p" * 92 + b"\n"
    return (line * (size // len(line) + 1))[:size]


def main():
    mode, size = sys.argv[1], int(sys.argv[2])
    data = text(size)
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    atoms = {name: d.intern_atom(name) for name in ("CLIPBOARD", "PRIMARY", "TARGETS",
                                                    "UTF8_STRING", "INCR")}
    for selection in (atoms["CLIPBOARD"], atoms["PRIMARY"]):
        window.set_selection_owner(selection, X.CurrentTime)
    d.sync()
    print("ready", flush=True)
    transfers = {}  # requestor window id -> (window, property, offset)
    while True:
        e = d.next_event()
        if e.type == X.SelectionRequest and mode != "deaf":
            requestor, prop = e.requestor, e.property or e.target
            if e.target == atoms["TARGETS"]:
                requestor.change_property(prop, Xatom.ATOM, 32,
                                          [atoms["TARGETS"], atoms["UTF8_STRING"]])
            elif e.target == atoms["UTF8_STRING"] and len(data) <= CHUNK:
                requestor.change_property(prop, atoms["UTF8_STRING"], 8, data)
            elif e.target == atoms["UTF8_STRING"]:
                requestor.change_attributes(event_mask=X.PropertyChangeMask)
                requestor.change_property(prop, atoms["INCR"], 32, [len(data)])
                transfers[requestor.id] = [requestor, prop, 0]
            else:
                prop = X.NONE
            requestor.send_event(event.SelectionNotify(
                time=e.time, requestor=requestor, selection=e.selection, target=e.target,
                property=prop))
            d.flush()
        elif e.type == X.PropertyNotify and e.state == X.PropertyDelete \
                and e.window.id in transfers:
            requestor, prop, offset = transfers[e.window.id]
            if mode == "dying" and offset > 0:
                os._exit(0)
            piece = data[offset:offset + CHUNK]
            requestor.change_property(prop, atoms["UTF8_STRING"], 8, piece)
            d.flush()
            transfers[e.window.id][2] = offset + len(piece)
            if not piece:
                del transfers[e.window.id]


if __name__ == "__main__":
    main()
