"""What the program shows, read over the session's AT-SPI bus.

accessible_tree() reads the whole tree of one application afresh (a new
client each time, so no cached name can be stale), find() waits for one
object in it, panel_texts() reads the panel's two texts as a screen reader
does.

Run as a program (`python3 -m xharness.atspi tree PID`, which
accessible_tree() does under target.PYTHON), it prints that tree as JSON.
"""
import json
import os
import subprocess
import sys

from xharness.target import PYTHON
from xharness.timing import HANG, wait_for

_TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def accessible_tree(session, pid):
    """The accessible objects of the application with process `pid`:
    a list of {"role", "name", "text", "extents", "states"}, in tree order,
    or [] while it is not on the AT-SPI bus yet."""
    env = dict(session.env, PYTHONPATH=_TOOLS, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([PYTHON, "-m", "xharness.atspi", "tree", str(pid)], env=env,
                          cwd=_TOOLS, capture_output=True, timeout=HANG, **session.as_user)
    if done.returncode != 0:
        raise AssertionError("reading the accessible tree failed:\n"
                             + done.stderr.decode(errors="replace"))
    return json.loads(done.stdout)


def find(session, pid, role, name=None, timeout=HANG):
    """Waits for the first accessible object of `role` (and `name`)."""
    def look():
        for node in accessible_tree(session, pid):
            if node["role"] == role and (name is None or node["name"] == name):
                return node
        return None
    return wait_for(look, f"a {role!r} named {name!r} over AT-SPI", timeout)


def panel_texts(session, pid):
    """(last-action label, output area) of the panel."""
    tree = accessible_tree(session, pid)
    labels = [n["name"] for n in tree if n["role"] == "label"]
    areas = [n["text"] for n in tree if n["role"] == "text"]
    if len(labels) != 2 or len(areas) != 1:
        raise AssertionError(f"not the panel's two labels and one text area: {tree}")
    return labels[0], areas[0]


def _dump_tree(pid):
    import pyatspi
    nodes = []

    def walk(acc, depth):
        if depth > 32:
            return
        node = {"role": acc.getRoleName(), "name": acc.name, "text": None,
                "extents": None, "states": []}
        try:
            text = acc.queryText()
            node["text"] = text.getText(0, -1)
        except NotImplementedError:
            pass
        try:
            ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            node["extents"] = [ext.x, ext.y, ext.width, ext.height]
        except NotImplementedError:
            pass
        node["states"] = sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())
        nodes.append(node)
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1)

    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
    json.dump(nodes, sys.stdout)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "tree":
        _dump_tree(int(sys.argv[2]))
    else:
        sys.exit("usage: python3 -m xharness.atspi tree PID")
