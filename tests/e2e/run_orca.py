"""Runs orca_cases.py, the real screen reader against the real binary,
inside a throwaway root: an overlay over the host root whose upper layer is
a tmpfs, in a mount namespace of this process (container.py's way), into
which Orca, speech-dispatcher with espeak-ng and pulseaudio are installed
from Debian's archive by apt-get inside systemd-nspawn. They never reach
the host: pulseaudio there would replace a desktop's own sound server. No
systemd is booted; nspawn only runs the two commands.

Usage (as root): /usr/bin/python3 run_orca.py BINARY
Exits 77 (CTest's "skipped") with the reason when the machine cannot run it.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xharness import suite  # noqa: E402
from xharness.run import run_name  # noqa: E402
from xharness.timing import wait_for  # noqa: E402
import container as box  # noqa: E402

READER_PACKAGES = ["orca", "speech-dispatcher", "speech-dispatcher-espeak-ng", "pulseaudio"]
INSIDE = "/opt/tolmeran-orca"
INSTALL_SECONDS = 600
CASES_SECONDS = 300
POLICY = "/usr/sbin/policy-rc.d"


def log(text):
    print(f"orca: {text}", flush=True)


def host_state():
    """What the host has of the reader's packages and programs."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\\n", *READER_PACKAGES],
                          capture_output=True, text=True)
    return done.stdout, [p for p in ("orca", "pulseaudio", "speech-dispatcher")
                         if os.path.exists(f"/usr/bin/{p}")]


class ThrowawayRoot(box.Container):
    """The container's overlay, without the boot: commands run in it through
    nspawn, one at a time."""

    def make(self, canary, files):
        if box._libc.unshare(box.CLONE_NEWNS) != 0:
            box.skip("cannot make a mount namespace")
        self.guard = box.start_guard()
        os.write(self.guard[1], f"canary {canary}\n".encode())
        box._check(box._libc.mount(b"none", b"/", None, box.MS_REC | box.MS_PRIVATE, None),
                   "make / private")
        self.mount("tmpfs", "tolmeran-orca-run", "/run", "mode=0755")
        top = "/run/tolmeran-orca"
        os.mkdir(top)
        self.mount("tmpfs", "tolmeran-orca", top, "mode=0700")
        upper, work, self.root = (os.path.join(top, d) for d in ("upper", "work", "root"))
        for d in (upper, work, self.root):
            os.mkdir(d)
        self.upper = upper
        for inside, host in files.items():
            box.place(upper, inside, host)
        if not os.path.exists(POLICY):
            # The packages' own services stay unstarted at install.
            os.makedirs(upper + os.path.dirname(POLICY), exist_ok=True)
            with open(upper + POLICY, "w") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(upper + POLICY, 0o755)
        try:
            self.mount("overlay", "overlay", self.root,
                       f"lowerdir=/,upperdir={upper},workdir={work}")
        except box.MountRefused as refused:
            box.skip(f"this machine cannot mount an overlay over / ({refused})")
        self.cgroups = box.make_cgroups(run_name("tolmeran-orca"))
        for path in self.cgroups:
            os.write(self.guard[1], f"cgroup {path}\n".encode())

    def run(self, argv, timeout):
        """Runs argv in the root (its own /proc, /dev and PID namespace, the
        host's network); returns its exit status."""
        nspawn = ["systemd-nspawn", "--quiet", "-D", self.root, "--register=no", "--keep-unit",
                  "--link-journal=no", "--setenv=LANG=C.UTF-8", "--setenv=HOME=/root",
                  "--setenv=DEBIAN_FRONTEND=noninteractive", "--", *argv]
        self.nspawn = subprocess.Popen(nspawn, stdin=subprocess.DEVNULL, start_new_session=True,
                                       preexec_fn=box.join_cgroups(self.cgroups))
        try:
            self.leader = wait_for(self._find_leader, "the root's first process", timeout=60)
        except AssertionError:
            pass  # ended already
        if self.leader:
            self.namespace = box.pid_namespace(self.leader)
            os.write(self.guard[1], f"nspawn {self.nspawn.pid}\nleader {self.leader}\n".encode())
        try:
            return self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            log(f"{' '.join(argv)} did not end within {timeout} s")
            self.nspawn.kill()
            self.nspawn.wait()
            return 1

    def _find_leader(self):
        if self.nspawn.poll() is not None:
            raise AssertionError("ended")
        return super()._find_leader()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: run_orca.py BINARY")
    binary = os.path.realpath(sys.argv[1])
    box.prerequisites()
    missing = suite.missing_tools()
    if missing:
        box.skip("this machine lacks " + ", ".join(missing))
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"orca: no program at {binary}")

    canary = tempfile.NamedTemporaryFile(prefix="tolmeran-orca-canary-", dir="/tmp")
    before = host_state()

    def install_and_run(root):
        root.make(canary.name, {f"{INSIDE}/bin/tolmeran": binary,
                                f"{INSIDE}/e2e": HERE,
                                f"{INSIDE}/accessibility": os.path.join(HERE, "..", "accessibility"),
                                f"{INSIDE}/tools": os.path.join(HERE, "..", "tools")})
        install = ["apt-get", "install", "-y", "-q", "--no-install-recommends", *READER_PACKAGES]
        if root.run(install, INSTALL_SECONDS) != 0:
            # The host's package lists may be too old for the archive: fresh
            # ones, inside the root only.
            if root.run(["apt-get", "update", "-q"], INSTALL_SECONDS) != 0 or \
                    root.run(install, INSTALL_SECONDS) != 0:
                log("the reader's packages could not be installed in the throwaway root")
                return 1
        return root.run(["/usr/bin/python3", f"{INSIDE}/e2e/orca_cases.py",
                         f"{INSIDE}/bin/tolmeran"], CASES_SECONDS)

    def reader_on_the_host():
        after = host_state()
        return [] if after == before else [f"the host's reader packages changed: {before} -> {after}"]

    sys.exit(box.run_guarded(canary, install_and_run, reader_on_the_host,
                             container=ThrowawayRoot()))


if __name__ == "__main__":
    main()
