"""A Debian 13 machine for the tests: a debootstrapped trixie root, booted with systemd-nspawn.

Usage (as root, in a private mount namespace; scripts/test-trixie starts it):
    trixie_machine.py SOURCE_DIR COMMAND...

The root is built once and cached under /var/cache/quillmere-test, keyed by a
hash of its recipe (PACKAGES below): debootstrap's minbase with systemd, then
apt-get inside it for what the platform tests need, so that no run after the
first installs anything. Each run boots a throw-away overlay of it (a tmpfs
on top) with systemd as PID 1, the source tree bind-mounted at the same path,
and runs each COMMAND in it through /bin/sh, in the source tree, one after
another, printing their output as it comes. A cache of its own for the kit's
unpacked Nextcloud is kept beside the root. Exits with the first failing
command's status, after running the others.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import nspawn  # noqa: E402
import occ_image  # noqa: E402

CACHE_DIR = os.environ.get("QUILLMERE_TEST_CACHE", "/var/cache/quillmere-test")
SUITE = "trixie"
# What scripts/test --platform and scripts/check-package ask for on Debian 13,
# so that their install step finds everything there.
PACKAGES = (
    "cmake", "g++", "make", "pkg-config", "libsystemd-dev", "libgtest-dev", "python3", "systemd",
    "systemd-journal-remote", "samba", "samba-vfs-modules", "smbclient", "util-linux",
    "php-cli", "php-sqlite3", "php-xml", "php-mbstring", "php-gd", "php-zip", "php-curl", "sqlite3", "sudo",
    "xz-utils", "lintian", "man-db", "systemd-container", "file", "dpkg-dev", "docker-cli", "procps",
    "iproute2", "ca-certificates",
)
BASE = ("systemd-sysv", "dbus")
RECIPE = f"debootstrap --variant=minbase --include={','.join(BASE)} {SUITE}; " \
         f"apt-get install --no-install-recommends {' '.join(PACKAGES)}; apt-get clean"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def log(text):
    print(f"trixie: {text}", flush=True)


def cached_root():
    return os.path.join(CACHE_DIR, f"trixie-{hashlib.sha256(RECIPE.encode()).hexdigest()[:16]}")


class NspawnPlace:
    """What systemd-nspawn needs on a host whose PID 1 is not systemd: a tmpfs of
    this namespace for its state under /run/systemd/nspawn (it refuses to clean
    up on a disk file system), and a cgroup of our own in each hierarchy it
    uses, removed afterwards: with --keep-unit it splits the one it starts in
    and leaves nothing behind elsewhere (as tests/package/installed_package.py
    does)."""

    def __init__(self):
        os.makedirs("/run/systemd/nspawn", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd/nspawn"], check=True)
        self.cgroups = nspawn.make_cgroups(f"quillmere-trixie-{os.getpid()}")

    def enter(self):
        """For preexec_fn: the child joins our cgroups."""
        nspawn.enter_cgroups(self.cgroups)

    def nspawn(self, *argv, **kwargs):
        return subprocess.Popen(["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", *argv],
                                preexec_fn=self.enter, env=nspawn_env(), **kwargs)

    def remove(self):
        subprocess.run(["umount", "-l", "/run/systemd/nspawn"], stderr=subprocess.DEVNULL)
        for top in self.cgroups:
            deadline = time.monotonic() + 30
            while os.path.exists(top) and time.monotonic() < deadline:
                try:
                    for path, dirs, _ in os.walk(top, topdown=False):
                        for name in dirs:
                            os.rmdir(os.path.join(path, name))
                    os.rmdir(top)
                except OSError:
                    time.sleep(0.2)


def build_root(place):
    """The cached root's directory (root/ and cache/ in it), built unless the cache has it."""
    home = cached_root()
    if os.path.exists(os.path.join(home, "complete")):
        return home
    os.makedirs(CACHE_DIR, exist_ok=True)
    # Two runs at once: one builds, the other waits for it.
    with open(os.path.join(CACHE_DIR, "trixie.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(home, "complete")):
            _build(place, home)
    return home


def _build(place, home):
    # Roots of older recipes go: each is over a gigabyte.
    for name in os.listdir(CACHE_DIR):
        if name.startswith(("trixie-", "build-trixie-")) and os.path.join(CACHE_DIR, name) != home:
            shutil.rmtree(os.path.join(CACHE_DIR, name), ignore_errors=True)
    mirror = occ_image.debian_mirror()
    log(f"building the Debian 13 root from {mirror} (cached as {home})")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="build-trixie-", dir=CACHE_DIR)
    try:
        root = os.path.join(work, "root")
        subprocess.run(["debootstrap", "--variant=minbase", f"--include={','.join(BASE)}", SUITE, root, mirror],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
            f.write(f"deb {mirror} {SUITE} main\n")
        # apt resolves what debootstrap cannot (virtual packages); services
        # that the packages would start stay down, this is no booted system.
        install = place.nspawn("-D", root, "--pipe", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive",
                               f"PATH={PATH}", "sh", "-c",
                               "apt-get update -qq && apt-get install -y -qq --no-install-recommends "
                               f"{' '.join(PACKAGES)} >/dev/null && apt-get clean", stdin=subprocess.DEVNULL)
        if install.wait() != 0:
            raise SystemExit(f"apt-get install in the new root failed ({install.returncode})")
        os.makedirs(os.path.join(work, "cache"))
        # A root left half-made by a run that was stopped goes.
        shutil.rmtree(home, ignore_errors=True)
        os.rename(work, home)
        open(os.path.join(home, "complete"), "w").close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log(f"root built in {time.monotonic() - started:.0f} s")


def nspawn_env():
    """nspawn's environment: systemd 257 in the container wants the unified cgroup
    hierarchy, which a host with hybrid cgroups gives only when asked."""
    env = dict(os.environ)
    with open("/proc/self/mountinfo") as f:
        unified = any(line.split()[4] == "/sys/fs/cgroup" and line.split(" - ")[1].startswith("cgroup2 ")
                      for line in f)
    if not unified:
        env["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "1"
    return env


class Machine:
    def __init__(self, place, home, source):
        self.place = place
        self.tmp = tempfile.mkdtemp(prefix="quillmere-trixie-")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.tmp], check=True)
        for name in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.tmp, name))
        self.root = os.path.join(self.tmp, "root")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={home}/root,upperdir={self.tmp}/upper,workdir={self.tmp}/work", self.root],
                       check=True)
        self.source = source
        os.makedirs(self.root + source, exist_ok=True)
        self.binds = [f"--bind={source}", f"--bind={home}/cache:{CACHE_DIR}"]
        self.nspawn = None
        self.leader = None

    def boot(self):
        # sudo looks the machine's own name up, and debootstrap's root has the
        # host's /etc/hostname without a line for it in /etc/hosts.
        name = f"quillmere-trixie-{os.getpid()}"
        try:
            with open(os.path.join(self.root, "etc", "hostname")) as f:
                name = f.read().strip() or name
        except OSError:
            pass
        with open(os.path.join(self.root, "etc", "hosts"), "a") as f:
            f.write(f"127.0.1.1\t{name}\n")
        self.log = open(os.path.join(self.tmp, "nspawn.log"), "wb")
        self.nspawn = self.place.nspawn(
            "-D", self.root, "--boot", "--console=passive", "--capability=all",
            f"--machine=quillmere-trixie-{os.getpid()}", *self.binds,
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not self.leader:
            if self.nspawn.poll() is not None:
                raise SystemExit(f"systemd-nspawn exited with {self.nspawn.returncode}:\n{self.nspawn_log()}")
            if time.monotonic() > deadline:
                raise SystemExit(f"the machine's systemd did not start within 60 s:\n{self.nspawn_log()}")
            self.leader = self._find_leader()
            time.sleep(0.1)
        state = self.run_captured("systemctl is-system-running --wait", timeout=180)
        if state not in ("running", "degraded"):
            raise SystemExit(f"the machine did not boot: {state}\n{self.nspawn_log()}")
        log(f"booted ({state}): {self.run_captured('. /etc/os-release; echo $PRETTY_NAME')}")

    def _find_leader(self):
        return nspawn.machine_leader(self.nspawn.pid)

    def nspawn_log(self):
        return nspawn.log_tail(os.path.join(self.tmp, "nspawn.log"))

    def _argv(self, script):
        return ["nsenter", "-t", str(self.leader), "-a", "/usr/bin/env", "-i", f"PATH={PATH}", "HOME=/root",
                "LANG=C.UTF-8", f"CI={os.environ.get('CI', '')}", "/bin/sh", "-c", f"cd {self.source} && {script}"]

    def run_captured(self, script, timeout=60):
        return subprocess.run(self._argv(script), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL).stdout.strip()

    def run(self, script):
        log(f"$ {script}")
        started = time.monotonic()
        status = subprocess.run(self._argv(script), stdin=subprocess.DEVNULL).returncode
        log(f"{'ok' if status == 0 else f'FAILED ({status})'}: {script} ({time.monotonic() - started:.0f} s)")
        return status

    def stop(self):
        if self.nspawn and self.nspawn.poll() is None:
            # SIGRTMIN+4 asks the container's systemd to power off.
            if self.leader:
                try:
                    os.kill(self.leader, 38)
                except ProcessLookupError:
                    pass
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        for mount in (self.root, self.tmp):
            subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: trixie_machine.py SOURCE_DIR COMMAND...")
    source, commands = os.path.realpath(sys.argv[1]), sys.argv[2:]
    started = time.monotonic()
    place = NspawnPlace()
    status = 0
    try:
        home = build_root(place)
        machine = Machine(place, home, source)
        try:
            machine.boot()
            log(f"ready in {time.monotonic() - started:.0f} s")
            # Each runs even when one before it failed: the package check
            # says something of its own.
            for command in commands:
                result = machine.run(command)
                status = status or result
        finally:
            machine.stop()
    finally:
        place.remove()
    log(f"{'passed' if status == 0 else 'FAILED'} in {time.monotonic() - started:.0f} s")
    sys.exit(status)


if __name__ == "__main__":
    main()
