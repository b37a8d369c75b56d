"""Prints, one JSON line each, the AT-SPI events a screen reader would hear
from the application with process PID, for SECONDS; "ready" first, once
the listener is registered.

Usage: /usr/bin/python3 listen_events.py PID SECONDS
"""
import json
import sys

import pyatspi
from gi.repository import GLib

EVENTS = ("object:text-changed", "object:property-change:accessible-name",
          "object:announcement", "focus:", "object:state-changed:focused",
          "object:state-changed:showing")


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])

    def heard(event):
        try:
            if event.host_application.get_process_id() != pid:
                return
            source = event.source
            print(json.dumps({"type": event.type, "role": source.getRoleName(),
                              "name": source.name, "detail1": event.detail1,
                              "data": event.any_data if isinstance(event.any_data, str)
                              else None}), flush=True)
        except Exception as failure:  # an object gone meanwhile: say so, go on
            print(json.dumps({"type": "error", "data": str(failure)}), flush=True)

    for kind in EVENTS:
        pyatspi.Registry.registerEventListener(heard, kind)
    GLib.timeout_add(int(seconds * 1000), pyatspi.Registry.stop)
    print(json.dumps({"type": "ready"}), flush=True)
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
