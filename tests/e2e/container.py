"""A throw-away systemd container for the suites that need real systemd or a
real package installation.

The container's root is an overlay over the host root whose upper and work
folders live in a tmpfs, so nothing it does reaches the host's disk; systemd
is never booted on the real root (its boot-time clean-up would empty the
host's /tmp). The boot goes to a target of our own, written into the upper
layer. All mounts are made in a private mount namespace of this process, so
even a hard kill leaves nothing mounted on the host; on every ordinary exit
the container is powered off through the nspawn process started here, then
the mounts are undone, and teardown() reports anything left.

The container runs in cgroups of its own, named after the run: its systemd
keeps its units (nginx.service) below them, so two containers side by side
never manage, or stop, each other's services.

What runs inside is copied into the upper layer below /opt, in folders
every user can enter: the host's copy may sit below a private folder
(mode 0700, as /root and `mktemp -d` folders are) that an ordinary user
inside could not reach.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xharness import procfs, suite  # noqa: E402
from xharness.run import run_name  # noqa: E402
from xharness.timing import wait_for  # noqa: E402

SKIP = suite.SKIP
# The container's name (its host name) is this run's own.
MACHINE = run_name("tolmeran-e2e")
TARGET = "tolmeran-e2e.target"
BOOT_SECONDS = 90
POWEROFF_SECONDS = 60
CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE, MNT_DETACH = 0x4000, 1 << 18, 2

# The mount(2) calls themselves: mount(8) would first write its records
# below the host's /run, before our own /run covers it.
_libc = ctypes.CDLL(None, use_errno=True)


class MountRefused(Exception):
    pass


def _check(result, what):
    if result != 0:
        raise MountRefused(f"{what}: {os.strerror(ctypes.get_errno())}")


# Only what nginx.service needs (sysinit.target, by its default
# dependencies) and the system bus, through which an ordinary user's
# systemctl asks systemd and systemd asks polkit. Nothing starts nginx, and
# nothing depends on what the host enables at boot: the set-up leaves nginx
# and dbus disabled there.
TARGET_UNIT = """\
[Unit]
Description=TOLMERAN test container
Requires=sysinit.target
Wants=dbus.socket
After=sysinit.target dbus.socket
AllowIsolate=yes
"""

# What runs inside gets this environment, not the host's.
INSIDE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
              "LANG": "C.UTF-8", "HOME": "/root", "XSESSION_HANG_SECONDS": "30"}


def log(text):
    print(f"container: {text}", flush=True)


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP)


def prerequisites():
    """Skips (77) with the reason when this machine cannot boot the container."""
    if os.geteuid() != 0:
        skip("needs root: it mounts an overlay and boots a container with systemd-nspawn")
    for tool in ("systemd-nspawn", "nsenter"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    if not os.path.exists("/lib/systemd/systemd"):
        skip("systemd is not installed, so there is nothing to boot")
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read().split():
            skip("the kernel has no overlay file system")


def pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def pids_in(namespace):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and pid_namespace(p) == namespace]


def descendants(root):
    """Every process below `root`, by the parent links in /proc."""
    parents = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, frontier = [], [root]
    while frontier:
        below = [pid for pid, parent in parents.items() if parent in frontier]
        found += below
        frontier = below
    return found


# (field of /proc/self/cgroup, mount point) of each hierarchy systemd keeps
# its units in: name=systemd on cgroup v1, the unified one in hybrid mode or
# on cgroup v2 alone.
CGROUP_HIERARCHIES = (("name=systemd", "/sys/fs/cgroup/systemd"), ("", "/sys/fs/cgroup/unified"),
                      ("", "/sys/fs/cgroup"))


def make_cgroups(name):
    """Makes a cgroup `name` below this process's own in each hierarchy
    systemd uses here; returns their folders."""
    with open("/proc/self/cgroup") as f:
        own = dict(line.rstrip("\n").split(":", 2)[1:] for line in f)
    made = []
    for field, mount in CGROUP_HIERARCHIES:
        if field in own and os.path.exists(os.path.join(mount, "cgroup.procs")):
            path = os.path.join(mount + own[field], name)
            os.mkdir(path)
            made.append(path)
            if not field:
                break  # one unified hierarchy
    return made


def join_cgroups(paths):
    """preexec_fn: moves the child into the cgroups `paths`."""
    def join():
        for path in paths:
            fd = os.open(os.path.join(path, "cgroup.procs"), os.O_WRONLY)
            try:
                os.write(fd, b"0")
            finally:
                os.close(fd)
    return join


def remove_cgroups(paths, tries=50):
    """Removes the cgroups `paths` and what the container made below them,
    deepest first; returns those that would not go (a process still in)."""
    left = []
    for path in paths:
        for _ in range(tries):
            try:
                for folder, _, _ in sorted(os.walk(path), key=lambda w: -w[0].count("/")):
                    os.rmdir(folder)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)
        else:
            left.append(path)
    return left


def place(upper, inside, host):
    """Copies `host` to `inside` through the overlay's upper layer, readable
    by everyone. Folders on the way keep the modes the host's have, so the
    overlay does not change them."""
    parent = os.path.dirname(inside)
    for depth in range(2, len(parent.split("/")) + 1):
        folder = "/".join(parent.split("/")[:depth])
        if not os.path.isdir(upper + folder):
            os.mkdir(upper + folder)
            mode = os.stat(folder).st_mode if os.path.isdir(folder) else 0o755
            os.chmod(upper + folder, mode & 0o7777)
    target = upper + inside
    if os.path.isdir(host):
        shutil.copytree(host, target, ignore=shutil.ignore_patterns("__pycache__"))
        paths = [target] + [os.path.join(folder, name) for folder, dirs, names in os.walk(target)
                            for name in dirs + names]
    else:
        shutil.copy(host, target)
        paths = [target]
    for path in paths:
        executable = os.path.isdir(path) or os.stat(path).st_mode & 0o100
        os.chmod(path, 0o755 if executable else 0o644)


class Container:
    def __init__(self):
        self.mounts = []
        self.nspawn = None
        self.leader = None
        self.namespace = None
        self.console = None
        self.guard = None
        self.cgroups = []
        # The overlay's upper layer: every write the container makes, and
        # nothing the host changes underneath.
        self.upper = None

    def mount(self, fstype, source, target, options):
        _check(_libc.mount(source.encode(), target.encode(), fstype.encode(), 0,
                           options.encode()), f"mount -t {fstype} {target}")
        self.mounts.append(target)

    def boot(self, canary, files):
        """Boots the container with `files` ({inside path: host file or
        folder}) copied in; `canary` is a host file the guard removes
        should this process be killed outright."""
        if _libc.unshare(CLONE_NEWNS) != 0:
            skip(f"cannot make a mount namespace: {os.strerror(ctypes.get_errno())}")
        self.guard = start_guard()
        os.write(self.guard[1], f"canary {canary}\n".encode())
        _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")
        # nspawn keeps its state below /run/systemd/nspawn: a tmpfs of our own
        # keeps it off the host's disk.
        self.mount("tmpfs", "tolmeran-e2e-run", "/run", "mode=0755")
        top = "/run/tolmeran-e2e"
        os.mkdir(top)
        self.mount("tmpfs", "tolmeran-e2e", top, "mode=0700")
        upper, work, merged = (os.path.join(top, d) for d in ("upper", "work", "root"))
        for d in (upper, work, merged):
            os.mkdir(d)
        self.upper = upper
        units = os.path.join(upper, "etc/systemd/system")
        os.makedirs(units)
        with open(os.path.join(units, TARGET), "w") as f:
            f.write(TARGET_UNIT)
        for inside, host in files.items():
            place(upper, inside, host)
        try:
            self.mount("overlay", "overlay", merged,
                       f"lowerdir=/,upperdir={upper},workdir={work}")
        except MountRefused as refused:
            skip(f"this machine cannot mount an overlay over / ({refused})")

        self.console = open(os.path.join(top, "console.log"), "w+")
        self.cgroups = make_cgroups(MACHINE)
        for path in self.cgroups:
            os.write(self.guard[1], f"cgroup {path}\n".encode())
        argv = ["systemd-nspawn", "--quiet", "-D", merged, f"--machine={MACHINE}",
                "--register=no", "--keep-unit", "--private-network"]
        argv += ["--boot", f"systemd.unit={TARGET}"]
        self.nspawn = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.console,
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       preexec_fn=join_cgroups(self.cgroups))
        self.leader = wait_for(self._find_leader, "the container's init",
                                        timeout=BOOT_SECONDS)
        self.namespace = pid_namespace(self.leader)
        if self.guard is not None:
            os.write(self.guard[1], f"nspawn {self.nspawn.pid}\nleader {self.leader}\n".encode())
        wait_for(self._running, "the container's systemd to be running",
                          timeout=BOOT_SECONDS, interval=0.2)

    def _find_leader(self):
        if self.nspawn.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended ({self.nspawn.returncode}):\n"
                                 + self.console_text())
        ours = pid_namespace("self")
        for pid in descendants(self.nspawn.pid):
            space = pid_namespace(pid)
            if space and space != ours:
                return pid
        return None

    def _running(self):
        if self.nspawn.poll() is not None:
            raise AssertionError("the container stopped while booting:\n" + self.console_text())
        # "offline" early in the boot. "degraded": some unit of sysinit.target
        # failed, which a kernel's container limits may cause; nginx may
        # still be fine, and the cases will tell.
        done = self.enter(["systemctl", "is-system-running"], capture_output=True, text=True)
        status = done.stdout.strip()
        if status == "degraded":
            failed = self.enter(["systemctl", "--failed", "--no-pager", "--plain"],
                                capture_output=True, text=True)
            log("the boot failed a unit:\n" + failed.stdout.strip())
        return status in ("running", "degraded")

    def enter(self, argv, **kw):
        """Runs `argv` in all the container's namespaces."""
        timeout = kw.pop("timeout", 60)
        if kw.pop("capture_output", False):
            kw.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with subprocess.Popen(["nsenter", f"--target={self.leader}", "--all", "--", *argv],
                              env=INSIDE_ENV, stdin=subprocess.DEVNULL, **kw) as proc:
            if self.guard is not None:
                os.write(self.guard[1], f"enter {proc.pid}\n".encode())
            try:
                out, err = proc.communicate(timeout=timeout)
            except BaseException:
                proc.kill()
                proc.wait()
                raise
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def console_text(self):
        if not self.console:
            return ""
        self.console.flush()
        self.console.seek(0)
        return self.console.read()[-4000:]

    def teardown(self):
        """Powers the container off through nspawn, then undoes the mounts.
        Returns what was left behind, if anything."""
        left = []
        if self.nspawn is not None and self.nspawn.poll() is None:
            # A SIGTERM that arrives before the container's systemd is ready
            # is lost: send it again until nspawn ends.
            deadline = time.monotonic() + POWEROFF_SECONDS
            while self.nspawn.poll() is None and time.monotonic() < deadline:
                self.nspawn.send_signal(signal.SIGTERM)
                try:
                    self.nspawn.wait(0.5)
                except subprocess.TimeoutExpired:
                    pass
            if self.nspawn.poll() is None:
                left.append("the container did not power off; killed")
                self.nspawn.kill()
                self.nspawn.wait()
        if self.namespace:
            stray = pids_in(self.namespace)
            if stray:
                left.append(f"processes left in the container: {stray}")
                for pid in stray:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        for path in remove_cgroups(self.cgroups):
            left.append(f"cgroup {path} still holds processes")
        self.cgroups = []
        if self.console:
            self.console.close()
            self.console = None
        for target in reversed(self.mounts):
            if _libc.umount2(target.encode(), 0) != 0:
                left.append(f"umount {target}: {os.strerror(ctypes.get_errno())}")
                _libc.umount2(target.encode(), MNT_DETACH)
        with open("/proc/self/mountinfo") as f:
            mounted = f.read()
        if "tolmeran-e2e" in mounted:
            left.append("a tolmeran-e2e mount is still there")
        self.mounts = []
        if self.guard is not None:
            os.write(self.guard[1], b"done\n")
            os.close(self.guard[1])
            os.waitpid(self.guard[0], 0)
            self.guard = None
        return left


def run_guarded(canary, work, also_left=lambda: [], container=None):
    """Runs work(container), which boots a new Container (or readies the one
    given) and returns an exit status, then tears the container down whatever happened: a skip, a failed
    step, a timeout or a signal (and a second signal cannot cut the teardown
    short). Returns work's status, or 1 when anything was left behind: what
    the teardown finds, the host's /tmp canary gone, or what also_left()
    names."""
    container = container or Container()
    status = 1

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        status = work(container)
    except SystemExit as leaving:
        status = leaving.code
    except subprocess.TimeoutExpired as expired:
        log(f"{' '.join(map(str, expired.cmd))} did not end within {expired.timeout:.0f} s")
    except AssertionError as failure:
        log(str(failure))
    finally:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        left = container.teardown()
        if not os.path.exists(canary.name):
            left.append(f"{canary.name} vanished from the host's /tmp")
        else:
            canary.close()
        left += also_left()
        for problem in left:
            log(problem)
        if left:
            status = 1
    return status


def start_guard():
    """Forks a guard that outlives a hard kill of this process: when the
    pipe returned here closes without a "done" line, it ends the nsenter
    processes named on it, powers off the container through the nspawn
    named on it, ends what is left inside, removes its cgroups and the
    canary. The mounts go with the mount namespace once it, too, has ended."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid != 0:
        os.close(rfd)
        return pid, wfd
    os.close(wfd)
    try:
        # Out of our process group, which `timeout` and shells kill whole.
        os.setsid()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        data = b""
        while True:
            chunk = os.read(rfd, 4096)
            if not chunk:
                break
            data += chunk
        told = {}
        for line in data.decode().splitlines():
            what, _, value = line.partition(" ")
            told.setdefault(what, []).append(value)
        if "done" in told:
            return
        for path in told.get("canary", []):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        cgroups = told.get("cgroup", [])
        told = {what: [int(v) for v in values] for what, values in told.items()
                if what in ("enter", "nspawn", "leader")}
        # An nsenter whose command systemd's shutdown stops (SIGSTOP, then
        # SIGCONT inside only) stops itself too and never reaps that command,
        # so the container's init would wait for it for ever.
        for pid in told.get("enter", []):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if "nspawn" in told:
            nspawn, leader = told["nspawn"][-1], told["leader"][-1]
            namespace = pid_namespace(leader)
            deadline = time.monotonic() + POWEROFF_SECONDS
            while procfs.alive(nspawn) and time.monotonic() < deadline:
                os.kill(nspawn, signal.SIGTERM)
                time.sleep(0.5)
            for pid in ([nspawn] if procfs.alive(nspawn) else []) + \
                    (pids_in(namespace) if namespace else []):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        remove_cgroups(cgroups)
    finally:
        os._exit(0)
