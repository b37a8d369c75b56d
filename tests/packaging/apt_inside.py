"""Run by check_apt_install.py inside the throw-away container. First, with
`prepare`, makes the desktop user. Then, with the package: installs it with
apt-get as a user would, checks that the program is on PATH, that `man
tolmeran` renders and that the desktop's own lookup of the entry
(gtk-launch, by desktop id) opens the window for an ordinary user; then
purges it and checks that the package's own files are gone. What else the
install and purge changed, check_apt_install.py reads from the overlay.

Usage (as root, inside the container):
  /usr/bin/python3 apt_inside.py prepare
  /usr/bin/python3 apt_inside.py DEB
"""
import os
import pwd
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs  # noqa: E402
from xharness.session import Session  # noqa: E402
from xharness.timing import HANG, wait_for  # noqa: E402

APP_ID = "org.tolmeran.Tolmeran"
TITLE = "TOLMERAN - Quenlivo"
USER = "tolmeran-desk"
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def run(argv, **kw):
    print("+ " + " ".join(argv), flush=True)
    kw.setdefault("timeout", 600)
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)


def install(deb):
    # The container has no network: whatever apt would fetch fails, and the
    # list of new packages shows what it wanted.
    done = run(["apt-get", "install", "-y", deb], env=APT_ENV)
    print("".join(line for line in (done.stdout + done.stderr).splitlines(True)
                  if not line.startswith("(Reading database")))
    if not check(done.returncode == 0, "apt-get install of the .deb fails"):
        return False
    new = re.search(r"NEW packages will be installed:\n((?:  .*\n)+)", done.stdout)
    new = new.group(1).split() if new else []
    check(new == ["tolmeran"], f"apt installs {new}, not just tolmeran: every dependency "
          "and recommendation should already be on this machine")
    status = run(["dpkg-query", "-W", "-f", "${Status}", "tolmeran"]).stdout
    return check(status == "install ok installed", f"dpkg says tolmeran is {status!r}")


def check_on_path_and_manual():
    path = run(["sh", "-c", "command -v tolmeran"]).stdout.strip()
    check(path == "/usr/bin/tolmeran", f"tolmeran on PATH is {path!r}")
    where = run(["man", "-w", "tolmeran"]).stdout.strip()
    check(where == "/usr/share/man/man1/tolmeran.1.gz", f"man finds the page at {where!r}")
    page = run(["man", "tolmeran"], env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
    text = re.sub(r".\x08", "", page.stdout)
    check(page.returncode == 0 and not page.stderr.strip(),
          f"man tolmeran fails ({page.returncode}): {page.stderr}")
    check(re.search(r"^NAME\n\s+tolmeran - ", text, re.M),
          "the rendered page has no NAME line for tolmeran:\n" + text[:400])


def window_by_title(session):
    def look():
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"],
                              env=session.env, capture_output=True, text=True, timeout=HANG)
        ids = done.stdout.split()
        return int(ids[0]) if ids else None
    try:
        return wait_for(look, f"a window titled {TITLE!r}", interval=0.2)
    except AssertionError:
        return None


def window_pid(session, wid):
    done = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_PID"], env=session.env,
                          capture_output=True, text=True, timeout=HANG)
    found = re.search(r"= (\d+)$", done.stdout.strip())
    return int(found.group(1)) if found else None


def check_menu_launch():
    """A menu starts the entry with the session's environment and its own
    working folder; nothing from Qt's or the tests' settings."""
    home = pwd.getpwnam(USER).pw_dir
    with Session(user=USER) as session:
        env = {k: session.env[k] for k in ("DISPLAY", "XDG_RUNTIME_DIR",
                                           "DBUS_SESSION_BUS_ADDRESS", "LANG")}
        env.update(HOME=home, PATH="/usr/local/bin:/usr/bin:/bin", USER=USER)
        # A file, not a pipe: the program keeps what gtk-launch hands it.
        with tempfile.TemporaryFile() as log:
            launch = session.start(["gtk-launch", APP_ID], env=env, cwd=home,
                                   stdout=log, stderr=log)
            wid = window_by_title(session)
            launch.wait(HANG)
            log.seek(0)
            output = log.read().decode(errors="replace")
        check(launch.returncode == 0, f"gtk-launch {APP_ID} fails ({launch.returncode}): "
              + output)
        check(not output.strip(), f"the launch printed: {output}")
        if not check(wid is not None, f"no window titled {TITLE!r} after gtk-launch"):
            return
        pid = window_pid(session, wid)
        if not check(pid is not None, "the window names no process"):
            return
        exe = os.readlink(f"/proc/{pid}/exe")
        uid = os.stat(f"/proc/{pid}").st_uid
        print(f"window {wid:#x} of process {pid}: {exe} as uid {uid}, "
              f"working folder {os.readlink(f'/proc/{pid}/cwd')}", flush=True)
        check(exe == "/usr/bin/tolmeran", f"the window belongs to {exe}")
        check(uid == pwd.getpwnam(USER).pw_uid, "the program does not run as the user")
        # Closed the way a window manager closes it.
        session.close_window(wid)
        try:
            wait_for(lambda: not procfs.alive(pid), "the program to end once closed")
        except AssertionError as failure:
            check(False, str(failure))
            os.kill(pid, signal.SIGKILL)


def purge(installed):
    done = run(["apt-get", "purge", "-y", "tolmeran"], env=APT_ENV)
    if not check(done.returncode == 0, "apt-get purge tolmeran fails:\n" + done.stderr):
        return
    status = run(["dpkg-query", "-W", "-f", "${Status}", "tolmeran"]).stdout
    check(status in ("", "unknown ok not-installed"), f"after purge dpkg says {status!r}")
    left = [p for p in installed if os.path.lexists(p)]
    check(not left, f"files of the package left after purge: {left}")


def main():
    if sys.argv[1] == "prepare":
        # The container's /etc is an overlay: the host never sees this user.
        run(["useradd", "--create-home", "--shell", "/bin/sh", USER], check=True)
        return
    if install(sys.argv[1]):
        listed = run(["dpkg-query", "-L", "tolmeran"]).stdout.split("\n")
        # dpkg lists "/." for packages built with the root folder as a member.
        installed = sorted({os.path.normpath(p) for p in listed if p} - {"/"})
        print("the package holds:\n  " + "\n  ".join(installed), flush=True)
        for step in (check_on_path_and_manual, check_menu_launch):
            # One step's failure must not keep the purge from being checked.
            try:
                step()
            except (AssertionError, subprocess.SubprocessError, OSError) as failure:
                check(False, f"{step.__name__}: {failure!r}")
        # Folders the package shares with others (/usr/bin) stay.
        purge([p for p in installed if not os.path.isdir(p)])
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
