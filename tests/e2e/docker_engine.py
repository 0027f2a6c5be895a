"""A real Docker engine for the real-engine chain, started and stopped by the test.

dockerd runs with its own data root, exec root, pid file and socket under a
temporary directory, without a bridge and without touching iptables, so it
shares nothing with a Docker the host may run; it starts its own containerd
under its exec root, even where the host runs one. It is stopped by its pid.
The Nextcloud container runs the image that occ_image.py builds, with a
Nextcloud of the kit bind-mounted in.
"""

import os
import shutil
import subprocess
import tempfile
import time

import occ_image
from samba_chain import StartedInContext, in_private_mount_namespace, stop_pid, wait_until

BASE_IMAGE = "quillmere-test/occ-base"
SYSTEM_CONTAINERD_DIR = "/run/containerd"


def why_dockerd_cannot_run():
    """Why no Docker engine can run here, or None when one can."""
    if os.geteuid() != 0:
        return "dockerd needs root"
    for program in ("dockerd", "docker", "containerd", "runc", "debootstrap"):
        if shutil.which(program) is None:
            return f"{program} is not installed (Debian: docker.io debootstrap)"
    try:
        with open("/proc/self/mountinfo") as f:
            if not any(" - cgroup" in line for line in f):
                return "no cgroup file system is mounted"
    except OSError as e:
        return f"cannot read the mount table ({e.strerror})"
    return None


class DockerEngine(StartedInContext):
    def __init__(self, log=print):
        self.log = log
        self.tmp = tempfile.mkdtemp(prefix="quillmere-dockerd-")
        self.socket = os.path.join(self.tmp, "docker.sock")
        self.pidfile = os.path.join(self.tmp, "dockerd.pid")
        self.host = f"unix://{self.socket}"
        self.proc = None

    def start(self):
        # The tarball first: a first run builds it, which dockerd need not wait for.
        tarball = occ_image.build_tarball(self.log)
        # dockerd uses a containerd that runs at the default socket, such as
        # the host's own, and the shims keep their sockets under that
        # directory whatever the exec root. A tmpfs over it in this mount
        # namespace hides the host's, so dockerd starts a containerd of its
        # own, and takes the shims' sockets away with the namespace.
        if not in_private_mount_namespace():
            raise RuntimeError("run me inside `unshare --mount --propagation private`")
        os.makedirs(SYSTEM_CONTAINERD_DIR, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0711", "tmpfs", SYSTEM_CONTAINERD_DIR],
                       check=True, stdin=subprocess.DEVNULL)
        with open(os.path.join(self.tmp, "dockerd.log"), "wb") as log:
            self.proc = subprocess.Popen(
                ["dockerd", f"--data-root={self.tmp}/data", f"--exec-root={self.tmp}/exec",
                 f"--pidfile={self.pidfile}", "-H", self.host, "--bridge=none", "--iptables=false",
                 "--ip6tables=false"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def answering():
            if self.proc.poll() is not None:
                raise AssertionError(f"dockerd exited with {self.proc.returncode}:\n{self.tail()}")
            return os.path.exists(self.socket) and self.docker("version", check=False).returncode == 0

        wait_until(answering, 60, "dockerd to answer on its socket")
        started = time.monotonic()
        self.docker("import", tarball, BASE_IMAGE)
        self.log(f"image imported in {time.monotonic() - started:.1f} s")

    def docker(self, *args, check=True, timeout=120):
        """Runs the docker client against this engine."""
        result = subprocess.run(["docker", *args], env={**os.environ, "DOCKER_HOST": self.host},
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"docker {' '.join(args)} exited with {result.returncode}: "
                                 f"{result.stderr.decode(errors='replace')}")
        return result

    def start_nextcloud(self, name, nextcloud):
        """Starts a container `name` that runs the NextcloudInstance `nextcloud`: its server and
        its data directory bind-mounted at the same paths inside as outside, with the server as
        the working directory (where `php occ` finds occ, as in the official image)."""
        mounts = []
        for path in (nextcloud.server, nextcloud.data):
            mounts += ["-v", f"{path}:{path}"]
        self.docker("create", "--name", name, "--network=none", "--init", f"--workdir={nextcloud.server}",
                    *mounts, BASE_IMAGE, "sleep", "infinity")
        self.docker("start", name)

    def tail(self, lines=20):
        try:
            with open(os.path.join(self.tmp, "dockerd.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # dockerd stops its containers and its containerd on SIGTERM; give it the time.
            stop_pid(self.proc, timeout=30)
        self.proc = None
        self._unmount_leftovers()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _unmount_leftovers(self):
        # A dockerd that was killed can leave its overlay and shm mounts behind.
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f]
        for mount in reversed(mounts):
            if mount.startswith(self.tmp + "/"):
                subprocess.run(["umount", "-l", mount], stdin=subprocess.DEVNULL, check=False)
