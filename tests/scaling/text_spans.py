"""Prints as JSON, for every object with text of the application with
process PID: its role, extents and the extents of each line's text (first
character's left to last character's right, top to bottom), all in the
window's coordinates as AT-SPI gives them, and the text's attributes at its
start (font family and size among them).

Usage: /usr/bin/python3 text_spans.py PID
"""
import json
import sys

import pyatspi


def spans(node):
    text = node.queryText()
    whole = text.getText(0, -1)
    lines, start = [], 0
    for line in whole.split("\n"):
        if line.strip():
            first = text.getCharacterExtents(start, pyatspi.DESKTOP_COORDS)
            last = text.getCharacterExtents(start + len(line) - 1, pyatspi.DESKTOP_COORDS)
            lines.append([first[0], first[1], last[0] + last[2], last[1] + last[3]])
        start += len(line) + 1
    return whole, lines


def main():
    pid, found = int(sys.argv[1]), []

    def walk(node, depth):
        if depth > 32 or node is None:
            return
        try:
            whole, lines = spans(node)
            ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            attributes = node.queryText().getAttributeRun(0, False)[0]
            found.append({"role": node.getRoleName(), "name": node.name, "text": whole,
                          "extents": [ext.x, ext.y, ext.width, ext.height], "lines": lines,
                          "attributes": attributes})
        except NotImplementedError:
            pass
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), depth + 1)

    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
