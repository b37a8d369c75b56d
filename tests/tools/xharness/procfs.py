"""Readings of processes from /proc, none of which change anything.

state() and alive() for one process; children(), zombies() and
descendants() for the tree below it; rss_kib(), status_fields() and
thread_count() for what it holds; open_fds(), fd_kinds() and new_fds() for
its descriptors and what a leak would leave among them.
"""
import collections
import os
import re


def processes():
    """(pid, parent pid, state letter, command name) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        found.append((int(entry), int(fields[1]), fields[0], comm))
    return found


def descendants(root):
    """PIDs below `root`, children before their parents' siblings' children."""
    children_of = {}
    for pid, ppid, _, _ in processes():
        children_of.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children_of.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def children(pid):
    """(pid, state letter, command name) of every child of `pid`."""
    return [(child, state, comm) for child, ppid, state, comm in processes() if ppid == pid]


def zombies(pid):
    return [c for c in children(pid) if c[1] == "Z"]


def state(pid):
    """The state letter of `pid` (R, S, T, Z, ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0]
    except OSError:
        return None


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    return state(pid) not in (None, "Z")


def rss_kib(pid):
    return int(status_fields(pid)["VmRSS"].split()[0])


def status_fields(pid):
    """/proc/PID/status as a mapping of field name to text."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def open_fds(pid):
    """Descriptor number -> what it points at."""
    out = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            out[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass
    return out


def fd_kinds(fds):
    """What the descriptors point at, without the inode numbers of pipes and
    sockets, so two moments can be compared. Shared-library files are left
    out: the program opens none, but a sanitizer's symbolizer does, now and
    then, for itself."""
    return sorted(re.sub(r":\[\d+\]$", "", target) for target in fds.values()
                  if not re.search(r"\.so(\.\d+)*$", target))


def new_fds(before, after):
    """Descriptors open after that were not open before: what a leak leaves.
    (One that closed meanwhile, a runtime's own, is no leak.)"""
    return sorted((collections.Counter(after) - collections.Counter(before)).elements())
