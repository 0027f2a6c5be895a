"""The .deb as an admin gets it: installed on a booted, throw-away copy of this host.

Usage (as root, in a private mount namespace):
    installed_package.py DEB DOCKER_CLI

The copy is an overlay of / with a tmpfs on top, booted by systemd-nspawn
with its own network namespace (loopback only), so nothing it does reaches
the host. In it, with systemd as PID 1 and Debian's own smbd.service:

- installing the package starts and enables nothing, and the configuration
  is a conffile;
- once configured and started, the unit, sandbox and all, follows smbd's
  journal, and the real docker client (DOCKER_CLI, from Debian's docker.io)
  reaches a stand-in Docker daemon on /run/docker.sock with the exec that
  Docker would run, after a real smbclient write;
- it runs as a user other than root;
- it keeps its journal position in /var/lib/quillmere (STATE_FILE), which
  survives a restart of the unit, so that a write made while it was stopped
  is scanned once it runs again;
- when its journal stream ends it exits 75 and systemd starts it again, and
  `journalctl -p err` lists that line;
- reinstalling keeps the configuration and the position;
- with the shipped drop-in smbd-log-rate.conf, installed by the README's
  command, a burst of audit lines above journald's default budget reaches
  the journal, and quillmere, whole, with no suppression entry; without it,
  journald's suppression entry comes and quillmere reconciles;
- `systemctl reload` applies a change in the same process; six restarts in
  a row leave the unit running; `quillmere rescan alice` reaches the
  running service through /run/quillmere/rescan.socket;
- a configuration error (exit 1) leaves the unit failed, not restarted, and
  `systemctl restart` fails with it (Type=notify);
- with the shipped bare-metal drop-in, installed by the README's command,
  and `NEXTCLOUD_OCC_COMMAND=php /var/www/nextcloud/occ`, the unit runs as
  www-data against the kit's real Nextcloud: a put over SMB lands in
  Nextcloud's file cache, and `systemd-analyze security` rates the unit
  below 2; only the follower is in systemd-journal: a scan is not, and
  holds no capability;
- purging removes it all, the position too.

Prints one line per check and exits 1 if any failed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "nextcloud"))
sys.path.insert(0, os.path.join(HERE, ".."))
import nextcloudkit  # noqa: E402
import nspawn  # noqa: E402

FAKE_DOCKERD = os.path.join(HERE, "fake_dockerd.py")
AUDIT_BURST = os.path.join(HERE, "audit_burst.py")
PASSWORD = "correct-horse"
EXPECTED_EXEC = {"container": "nextcloud", "User": "www-data",
                 "Cmd": ["/var/www/html/occ", "files:scan", "--path=alice"]}
SMB_CONF = """\
[global]
   server role = standalone server
   interfaces = lo
   bind interfaces only = yes
   load printers = no
   printing = bsd
   printcap name = /dev/null
   disable spoolss = yes
   include = /etc/samba/quillmere.conf
"""

failures = []


def check(what, ok, detail=""):
    print(f"{'ok' if ok else 'FAILED'}: {what}" + (f"\n    {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return check(f"{what} (within {timeout}s)", False)
        time.sleep(0.2)


class Container:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="quillmere-pkg-")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.tmp], check=True)
        for name in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.tmp, name))
        self.root = os.path.join(self.tmp, "root")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir=/,upperdir={self.tmp}/upper,workdir={self.tmp}/work", self.root], check=True)
        # nspawn keeps state under /run/systemd/nspawn and refuses to clean
        # it up on a disk file system; here it is a tmpfs of this namespace.
        os.makedirs("/run/systemd/nspawn", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd/nspawn"], check=True)
        self.nspawn = None
        self.leader = None
        self.cgroups = nspawn.make_cgroups(f"quillmere-pkg-{os.getpid()}")

    def _enter_cgroups(self):
        nspawn.enter_cgroups(self.cgroups)

    def _remove_cgroups(self):
        for top in self.cgroups:
            def removed():
                try:
                    for root, dirs, _ in os.walk(top, topdown=False):
                        for name in dirs:
                            os.rmdir(os.path.join(root, name))
                    os.rmdir(top)
                    return True
                except OSError:
                    return False  # the container's last processes are still leaving
            if not wait_until(removed, 30, f"removal of the cgroup {top}"):
                print(f"    left behind: {top}")

    def put(self, path, data, mode=0o644):
        """Writes a file into the copy, before or after boot."""
        full = self.root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(full, mode)

    def boot(self):
        self.log = open(os.path.join(self.tmp, "nspawn.log"), "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", self.root, "--register=no", "--keep-unit",
             "--private-network", "--boot", "--console=passive", f"--machine=quillmere-pkg-{os.getpid()}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=self._enter_cgroups)
        self.leader = wait_until(self._find_leader, 60, "the container's systemd to start")
        if not self.leader:
            return False
        states = []

        def booted():
            result = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=180)
            states.append(result.stdout.strip())
            return states[-1] in ("running", "degraded")
        if not wait_until(booted, 180, "the copy of this host to boot with systemd"):
            print(f"    states seen: {states}\n{self.nspawn_log()}")
            return False
        return check(f"the copy of this host boots with systemd ({states[-1]})", True)

    def _find_leader(self):
        if self.nspawn.poll() is not None:
            raise SystemExit(f"systemd-nspawn exited with {self.nspawn.returncode}:\n{self.nspawn_log()}")
        return nspawn.machine_leader(self.nspawn.pid)

    def nspawn_log(self):
        return nspawn.log_tail(os.path.join(self.tmp, "nspawn.log"))

    def run(self, *argv, check=True, input=None, timeout=60):
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *argv], input=input,
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            # What the service said, for a unit that would not start.
            journal = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "journalctl", "-u", "quillmere",
                                      "-n", "20", "--no-pager"], capture_output=True, text=True, timeout=60).stdout
            raise SystemExit(f"in the container, {' '.join(argv)} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}\nquillmere's journal:\n{journal}")
        return result

    def sh(self, script, **kwargs):
        return self.run("sh", "-c", script, **kwargs)

    def journal(self, unit, *options):
        return self.run("journalctl", "-u", unit, "-o", "cat", "--no-pager", *options, check=False).stdout

    def shutdown(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            # nspawn turns SIGTERM into a clean shutdown of the container.
            self.nspawn.terminate()
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        subprocess.run(["umount", "-l", self.root], check=False)
        subprocess.run(["umount", "-l", self.tmp], check=False)
        subprocess.run(["umount", "-l", "/run/systemd/nspawn"], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)
        self._remove_cgroups()


def unit_property(container, name):
    return container.run("systemctl", "show", "-P", name, "quillmere.service", check=False).stdout.strip()


def test(container, deb, docker_cli):
    with open(deb, "rb") as f:
        container.put("/root/quillmere.deb", f.read())
    with open(docker_cli, "rb") as f:
        container.put("/usr/local/bin/docker", f.read(), 0o755)
    with open(FAKE_DOCKERD, "rb") as f:
        container.put("/usr/local/lib/quillmere-test/fake_dockerd.py", f.read())
    with open(AUDIT_BURST, "rb") as f:
        container.put("/usr/local/lib/quillmere-test/audit_burst.py", f.read())
    container.put("/etc/samba/smb.conf", SMB_CONF)
    # nmbd waits for network interfaces that the copy does not have.
    os.symlink("/dev/null", container.root + "/etc/systemd/system/nmbd.service")
    # Some images forbid maintainer scripts to start or stop services; a real
    # host does not, and the package's scripts must be judged as they run there.
    try:
        os.unlink(container.root + "/usr/sbin/policy-rc.d")
    except FileNotFoundError:
        pass
    # The stand-in daemon owns /run/docker.sock in the copy: a Docker that
    # the host has installed (the real-engine test's) stays masked there.
    for unit in ("docker.socket", "docker.service", "containerd.service"):
        masked = f"{container.root}/etc/systemd/system/{unit}"
        if os.path.lexists(masked):
            os.unlink(masked)
        os.symlink("/dev/null", masked)
    if not container.boot():
        return

    # nspawn gives the copy a boot ID of its own, but under systemd 252 the
    # fresh /proc that the unit's sandbox mounts shows the kernel's, and
    # `journalctl -f` follows only the current boot. On a real host the two
    # are one; where the sandbox sees another, show the service the copy's.
    # (systemd 257 carries the copy's into the sandbox by itself.)
    own = container.sh("cat /proc/sys/kernel/random/boot_id").stdout.strip()
    sandboxed = container.run("systemd-run", "--quiet", "--wait", "--pipe", "-p", "ProtectProc=invisible",
                              "-p", "ProtectKernelTunables=yes", "-p", "PrivateMounts=yes",
                              "cat", "/proc/sys/kernel/random/boot_id", check=False).stdout.strip()
    if sandboxed != own:
        container.sh(f"echo {own} > /run/quillmere-test-boot-id")
        container.put("/etc/systemd/system/quillmere.service.d/nspawn-boot-id.conf",
                      "[Service]\nBindReadOnlyPaths=/run/quillmere-test-boot-id:/proc/sys/kernel/random/boot_id\n")
        container.run("systemctl", "daemon-reload")
    # docker.io makes this group; the unit needs it.
    container.run("groupadd", "-f", "docker")
    container.run("dpkg", "-i", "/root/quillmere.deb")
    check("installing leaves the service disabled",
          container.run("systemctl", "is-enabled", "quillmere", check=False).stdout.strip() == "disabled")
    check("installing leaves the service stopped",
          container.run("systemctl", "is-active", "quillmere", check=False).stdout.strip() == "inactive")
    conffiles = container.run("dpkg-query", "-W", "-f=${Conffiles}", "quillmere").stdout
    check("the configuration is a conffile", "/etc/quillmere/quillmere.config" in conffiles, conffiles)

    # Samba, set up as the README says, with the example the package ships;
    # a host that has an alice of its own lends her to the copy.
    container.sh("cp /usr/share/doc/quillmere/examples/smb.conf.example /etc/samba/quillmere.conf && "
                 "{ id alice >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin alice; } && "
                 "mkdir -p /srv/nextcloud/data/alice/files /srv/nextcloud/data/__groupfolders/1/files && "
                 "chown -R www-data:www-data /srv/nextcloud")
    container.run("smbpasswd", "-a", "-s", "alice", input=f"{PASSWORD}\n{PASSWORD}\n")
    container.run("systemctl", "restart", "smbd")
    container.run("systemd-run", "--unit=fake-dockerd", "python3",
                  "/usr/local/lib/quillmere-test/fake_dockerd.py", "/run/docker.sock", "/run/fake-dockerd.log")
    wait_until(lambda: container.run("test", "-S", "/run/docker.sock", check=False).returncode == 0, 30,
               "the stand-in Docker daemon's socket")

    container.run("sed", "-i", "s/^#NEXTCLOUD_CONTAINER_NAME=.*/NEXTCLOUD_CONTAINER_NAME=nextcloud/",
                  "/etc/quillmere/quillmere.config")
    container.run("systemctl", "enable", "--now", "quillmere")
    wait_until(lambda: "Config file loaded successfuly" in container.journal("quillmere"), 30,
               "quillmere to load its configuration")
    main_pid = unit_property(container, "MainPID")
    status = container.run("cat", f"/proc/{main_pid}/status", check=False).stdout
    uid = next((line.split()[1] for line in status.splitlines() if line.startswith("Uid:")), "?")
    check("the service runs as a user other than root", uid not in ("0", "?"), f"uid {uid}")
    groups = next((line.split()[1:] for line in status.splitlines() if line.startswith("Groups:")), [])
    names = {container.run("getent", "group", gid, check=False).stdout.split(":")[0] for gid in groups}
    check("the service is in the groups systemd-journal and docker",
          {"systemd-journal", "docker"} <= names, f"groups {names}")
    # Its journalctl has to be past "--since now" before smbd logs.
    time.sleep(2)

    container.sh(f"cd /tmp && echo hello > hello.txt && smbclient //127.0.0.1/nextcloud -U alice%{PASSWORD} "
                 "-c 'put hello.txt'")

    def docker_exec():
        log = container.run("cat", "/run/fake-dockerd.log", check=False).stdout
        return [json.loads(line) for line in log.splitlines()]
    execs = wait_until(docker_exec, 30, "the docker client to reach the Docker daemon")
    check("a write over SMB makes the real docker client ask Docker for alice's files:scan",
          execs and all(e == EXPECTED_EXEC for e in execs), execs)
    journal = container.journal("quillmere")
    check("quillmere's output goes to the journal",
          "Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan --path='alice'"
          in journal and "fake dockerd: nextcloud runs /var/www/html/occ files:scan --path=alice as www-data"
          in journal, journal[-1500:])
    for trouble in ("Bad system call", "Permission denied", "Cannot connect", "Operation not permitted"):
        check(f"no {trouble!r} under the unit's sandbox", trouble not in journal, journal[-1500:])

    # The journal position, kept across a restart: a write made while the
    # service is stopped is scanned when it starts again.
    state = "/var/lib/quillmere/journal-position"

    def position():
        return container.run("cat", state, check=False).stdout.strip()
    saved = wait_until(lambda: position().startswith("s="), 30, f"the journal position in {state}")
    check(f"the journal position is kept in {state}", bool(saved), position())
    container.run("systemctl", "stop", "quillmere")
    # The stop writes the position once more: it may have moved on since.
    stopped = position()
    check("the position survives a stop of the unit", stopped.startswith("s="), stopped)
    scans_before = len(docker_exec())
    container.sh(f"cd /tmp && echo again > while-stopped.txt && smbclient //127.0.0.1/nextcloud "
                 f"-U alice%{PASSWORD} -c 'put while-stopped.txt'")
    check("the stopped service leaves the position alone", position() == stopped, position())
    saved = stopped
    container.run("systemctl", "start", "quillmere")
    wait_until(lambda: len(docker_exec()) > scans_before, 30, "the scan of the write made while stopped")
    check("a write made while the service was stopped is scanned when it starts again",
          len(docker_exec()) > scans_before, container.journal("quillmere")[-1500:])
    wait_until(lambda: position() not in ("", saved), 30, "the position to move past that write")
    check("the position moves on after the restart", position() not in ("", saved), position())
    check("the restarted service says nothing about its state file",
          "State file" not in container.journal("quillmere"), container.journal("quillmere")[-1500:])

    # A lost journal stream: quillmere exits 75, and systemd starts it again.
    follower = container.run("pgrep", "-x", "-u", uid, "journalctl", check=False).stdout.split()
    if check("the service runs journalctl", len(follower) == 1, follower):
        container.run("kill", "-KILL", follower[0])
        wait_until(lambda: unit_property(container, "NRestarts") == "1" and
                   unit_property(container, "ActiveState") == "active", 60,
                   "systemd to restart the service")
        journal = container.journal("quillmere")
        check("a lost journal stream ends the service with status 75, and systemd restarts it",
              "Journal stream ended: journalctl -u smbd " in journal and
              "status=75/TEMPFAIL" in journal and unit_property(container, "NRestarts") == "1", journal[-1500:])
        # Standard error is the journal's stream: its lines are filed at
        # priority err, progress on standard output stays at info.
        errors = container.journal("quillmere", "-p", "err")
        check("journalctl -p err lists the journal-loss line, and no progress line",
              any(line.startswith("Journal stream ended: journalctl -u smbd ") for line in errors.splitlines()) and
              "Config file loaded successfuly" not in errors, errors[-1500:])

    container.run("dpkg", "-i", "/root/quillmere.deb")
    config = container.run("cat", "/etc/quillmere/quillmere.config").stdout
    check("reinstalling keeps the configured container", "\nNEXTCLOUD_CONTAINER_NAME=nextcloud\n" in config)
    check("and the service runs on", unit_property(container, "ActiveState") == "active")
    check("and the journal position is kept", position().startswith("s="), position())

    check("the unit's state directory is there, for the dynamic user",
          container.run("test", "-d", "/var/lib/private/quillmere", check=False).returncode == 0 and
          container.run("test", "-L", "/var/lib/quillmere", check=False).returncode == 0)
    test_smbd_log_rate(container)
    test_reload_restart_and_rescan(container, docker_exec)

    # A configuration error exits 1, which the unit does not restart.
    container.sh("sed -i 's/^NEXTCLOUD_CONTAINER_NAME=/#&/' /etc/quillmere/quillmere.config")
    restart = container.run("systemctl", "restart", "quillmere", check=False)
    check("systemctl restart fails with a configuration error", restart.returncode != 0, restart.stdout)
    wait_until(lambda: unit_property(container, "ActiveState") == "failed", 30, "the unit to fail")
    time.sleep(7)  # longer than RestartSec=
    journal = container.journal("quillmere")
    check("a configuration error leaves the unit failed with status 1, not restarted",
          unit_property(container, "ActiveState") == "failed" and
          unit_property(container, "ExecMainStatus") == "1" and
          "The container's name not added" in journal, journal[-1500:])

    test_bare_metal(container)

    # The README's drop-ins are both in place (its command for smbd's, less the
    # restart), and an admin's own drop-in beside them.
    container.sh("install -D -m 644 /usr/share/doc/quillmere/examples/smbd-log-rate.conf " + DROPIN +
                 " && printf '[Service]\\nNice=1\\n' > /etc/systemd/system/smbd.service.d/admin.conf")
    container.run("dpkg", "--purge", "quillmere")
    check("purging stops the service", unit_property(container, "ActiveState") != "active")
    leftovers = container.sh("ls -d /etc/quillmere /usr/bin/quillmere /lib/systemd/system/quillmere.service "
                             "/etc/systemd/system/multi-user.target.wants/quillmere.service "
                             "/var/lib/quillmere /var/lib/private/quillmere "
                             "/etc/systemd/system/quillmere.service.d/baremetal.conf " + DROPIN + " 2>/dev/null",
                             check=False).stdout.split()
    check("purging removes the files, the configuration, the enablement, the journal position and the drop-ins "
          "the README installs", not leftovers, leftovers)
    check("purging keeps the admin's own drop-in for smbd",
          container.run("test", "-f", "/etc/systemd/system/smbd.service.d/admin.conf", check=False).returncode == 0)


def test_reload_restart_and_rescan(container, docker_exec):
    """An admin's second hour: a reload applies a change without a restart,
    six restarts in a row leave the unit running, and `quillmere rescan`
    reaches the running service through its runtime directory."""
    pid = unit_property(container, "MainPID")
    container.sh("echo SCAN_CONCURRENCY=2 >> /etc/quillmere/quillmere.config")
    reload = container.run("systemctl", "reload", "quillmere", check=False)
    wait_until(lambda: "Configuration reloaded: SCAN_CONCURRENCY=2" in container.journal("quillmere"), 30,
               "the reload's line")
    check("systemctl reload applies a change in the same process",
          reload.returncode == 0 and unit_property(container, "MainPID") == pid and
          "Configuration reloaded: SCAN_CONCURRENCY=2" in container.journal("quillmere"),
          reload.stderr + container.journal("quillmere")[-800:])

    restarts = [container.run("systemctl", "restart", "quillmere", check=False).returncode for _ in range(6)]
    check("six restarts in a row leave the unit running",
          restarts == [0] * 6 and unit_property(container, "ActiveState") == "active",
          f"{restarts} {unit_property(container, 'ActiveState')}\n{container.journal('quillmere')[-800:]}")
    # The checks that follow count starts of their own.
    container.run("systemctl", "reset-failed", "quillmere", check=False)

    modes = container.sh("stat -c '%a %U' /run/quillmere /run/quillmere/rescan.socket", check=False).stdout.split()
    check("the rescan socket is in the unit's runtime directory, for root and the service's group",
          modes[0::2] == ["750", "660"], modes)
    before = len(docker_exec())
    rescan = container.run("quillmere", "rescan", "alice", check=False)
    wait_until(lambda: len(docker_exec()) > before, 30, "the scan that quillmere rescan asked for")
    check("quillmere rescan hands alice's scan to the running service",
          rescan.returncode == 0 and rescan.stdout == "Rescan queued: alice\n" and len(docker_exec()) > before,
          rescan.stdout + rescan.stderr)


# journald's default budget is 10000 lines per unit in 30 s, scaled by the
# free space of the journal's file system (at most a few times): this is
# well above it, and sent in well under 30 s.
BURST_LINES = 150_000
SUPPRESSION_ID = "a596d6fe7bfa4994828e72309e95d61e"
# The README's command, word for word.
DROPIN = "/etc/systemd/system/smbd.service.d/quillmere-log-rate.conf"
INSTALL_DROPIN = ("install -D -m 644 /usr/share/doc/quillmere/examples/smbd-log-rate.conf " + DROPIN +
                  " && systemctl daemon-reload && systemctl restart smbd")


def test_smbd_log_rate(container):
    """The shipped drop-in against journald's rate limit: with it a burst
    reaches quillmere whole; without it, journald suppresses lines, says so,
    and quillmere reconciles."""
    def burst(target, last=None, count=BURST_LINES):
        smbd = unit_property_of(container, "smbd", "MainPID")
        container.run("python3", "/usr/local/lib/quillmere-test/audit_burst.py", smbd, str(count), target,
                      *([last] if last else []), timeout=300)

    def lines_of(target):
        out = container.run("journalctl", "-u", "smbd", "-t", "smbd_audit", "-o", "cat", "--no-pager",
                            check=False, timeout=120).stdout
        return out.count(f"|{target}|")

    def suppressions():
        return container.run("journalctl", "-u", "smbd", f"MESSAGE_ID={SUPPRESSION_ID}", "-o", "cat",
                             "--no-pager", check=False).stdout.splitlines()

    def scanned(target):
        log = container.run("cat", "/run/fake-dockerd.log", check=False).stdout
        return sum(1 for line in log.splitlines() if json.loads(line)["Cmd"][-1] == f"--path={target}")

    def gap_lines():
        return [line for line in container.journal("quillmere").splitlines() if line.startswith("Journal gap: ")]

    before = len(suppressions())
    container.sh(INSTALL_DROPIN)
    check("the README's command installs the shipped drop-in for smbd",
          unit_property_of(container, "smbd", "LogRateLimitBurst") == "1000000" and
          unit_property_of(container, "smbd", "LogRateLimitIntervalUSec") == "30s",
          container.run("systemctl", "cat", "smbd", check=False).stdout[-800:])
    burst("burst-whole", last="after-whole")
    wait_until(lambda: scanned("after-whole"), 120, "quillmere to reach the line after the burst")
    whole = lines_of("burst-whole")
    check(f"with the drop-in, a burst of {BURST_LINES} audit lines reaches the journal whole",
          whole == BURST_LINES, f"{whole} of {BURST_LINES} lines")
    check("with the drop-in, quillmere reads on past the burst, and no suppression entry or gap appears",
          scanned("after-whole") > 0 and len(suppressions()) == before and not gap_lines(),
          f"{suppressions()} {gap_lines()}")

    # The default budget again.
    container.sh(f"rm {DROPIN} && systemctl daemon-reload && systemctl restart smbd")
    scans_before = scanned("burst-whole")
    burst("burst-default")

    # journald writes its suppression entry with the unit's first line
    # after the interval: smbd logs on until it is there.
    def suppressed():
        burst("after-default", count=1)
        return len(suppressions()) > before
    wait_until(suppressed, 90, "journald's suppression entry")
    entry = suppressions()[before] if len(suppressions()) > before else ""
    check("without the drop-in, journald says \"Suppressed N messages from smbd.service\"",
          entry.startswith("Suppressed ") and entry.endswith(" messages from smbd.service"), entry)
    dropped = entry.split()[1] if entry else "?"
    # The entry comes after every line of the burst that journald kept.
    kept = lines_of("burst-default")
    check("without the drop-in, journald drops lines of the same burst, and counts them",
          kept < BURST_LINES and dropped.isdigit() and kept + int(dropped) >= BURST_LINES,
          f"{kept} of {BURST_LINES} lines kept, {dropped} dropped")
    wait_until(gap_lines, 60, "quillmere's reconcile")
    gaps = gap_lines()
    check("quillmere reconciles: one line with the lines lost",
          bool(gaps) and gaps[0].startswith(f"Journal gap: journald suppressed {dropped} messages from smbd.service; "
                                            f"{dropped} lines lost; reconciling with whole scans of "), gaps)
    # burst-whole is known since phase one: the reconcile scans it again.
    wait_until(lambda: scanned("burst-whole") > scans_before, 60, "the reconcile's scan of burst-whole")
    check("the reconcile scans a target seen before the gap, whole",
          scanned("burst-whole") > scans_before, container.journal("quillmere")[-1500:])


# The README's commands, word for word.
BARE_METAL_DROPIN = ("install -D -m 644 /usr/share/doc/quillmere/examples/quillmere-baremetal.conf "
                     "/etc/systemd/system/quillmere.service.d/baremetal.conf && systemctl daemon-reload")
BARE_METAL_OCC = "NEXTCLOUD_OCC_COMMAND=php /var/www/nextcloud/occ"
NEXTCLOUD = "/var/www/nextcloud"
# Unpacked on the host before the copy is made, so that the copy holds it.
KIT = None


def test_bare_metal(container):
    """The bare-metal drop-in against the kit's real Nextcloud in /var/www/nextcloud."""
    setup = container.run(os.path.join(KIT, "setup-nextcloud"), NEXTCLOUD, NEXTCLOUD + "/data", "www-data",
                          check=False, timeout=300)
    if not check("the kit's Nextcloud is set up in /var/www/nextcloud", setup.returncode == 0,
                 (setup.stdout + setup.stderr)[-1500:]):
        return
    # Samba as the README says, with the example's paths moved to this data directory.
    container.sh("sed 's|/srv/nextcloud/data|/var/www/nextcloud/data|' "
                 "/usr/share/doc/quillmere/examples/smb.conf.example > /etc/samba/quillmere.conf && "
                 "systemctl restart smbd")
    container.sh(BARE_METAL_DROPIN)
    container.sh(f"sed -i 's|^#\\?NEXTCLOUD_OCC_COMMAND=.*|{BARE_METAL_OCC}|' /etc/quillmere/quillmere.config")
    container.run("systemctl", "reset-failed", "quillmere", check=False)
    start = container.run("systemctl", "restart", "quillmere", check=False)
    check("the bare-metal unit starts", start.returncode == 0 and unit_property(container, "ActiveState") == "active",
          container.journal("quillmere")[-1500:])
    main_pid = unit_property(container, "MainPID")
    status = container.run("cat", f"/proc/{main_pid}/status", check=False).stdout
    uid = next((line.split()[1] for line in status.splitlines() if line.startswith("Uid:")), "?")
    www = container.run("id", "-u", "www-data").stdout.strip()
    check("the bare-metal unit runs as www-data", uid == www, f"uid {uid}")
    wait_until(lambda: container.run("pgrep", "-x", "-u", www, "journalctl", check=False).returncode == 0, 30,
               "the follower to run")
    # No wait for "now": with its state file the follower resumes where the
    # last run stopped.
    container.sh(f"cd /tmp && echo bare > bare-metal.txt && smbclient //127.0.0.1/nextcloud -U alice%{PASSWORD} "
                 "-c 'put bare-metal.txt'")

    def in_file_cache():
        query = ("select count(*) from oc_filecache f join oc_storages s on f.storage = s.numeric_id "
                 "where s.id = 'home::alice' and f.path = 'files/bare-metal.txt'")
        # As www-data, read-only: SQLite run as root beside occ fails occ's writes now and then.
        return container.run("runuser", "-u", "www-data", "--", "sqlite3", "-readonly",
                             NEXTCLOUD + "/data/owncloud.db", query, check=False).stdout.strip() == "1"
    check("a put over SMB lands in Nextcloud's file cache through the bare-metal unit",
          wait_until(in_file_cache, 60, "the file in oc_filecache"), container.journal("quillmere")[-1500:])
    journal = container.journal("quillmere")
    for trouble in ("Bad system call", "Permission denied", "Operation not permitted", "216/GROUP"):
        check(f"no {trouble!r} under the bare-metal sandbox", trouble not in journal, journal[-1500:])
    test_journal_group(container, www)
    security = container.run("systemd-analyze", "security", "quillmere", check=False).stdout
    level = next((line for line in security.splitlines() if "Overall exposure level" in line), "")
    try:
        score = float(level.split(":")[1].split()[0])
    except (IndexError, ValueError):
        score = 99.0
    check("systemd-analyze security rates the bare-metal unit below 2", score < 2, level or security[-500:])


def status_field(status, name):
    return next((line.split()[1:] for line in status.splitlines() if line.startswith(name + ":")), None)


def test_journal_group(container, www):
    """Under the bare-metal unit only the follower is in systemd-journal: a
    scan, which runs Nextcloud's apps, is not, and holds no capability."""
    journal_gid = container.run("getent", "group", "systemd-journal").stdout.split(":")[2]
    recorded = NEXTCLOUD + "/data/scan-status"
    container.put("/usr/local/bin/status-of-occ",
                  f"#!/bin/sh\ncat /proc/self/status > {recorded}\nexec \"$@\"\n", 0o755)
    container.sh(f"sed -i 's|^NEXTCLOUD_OCC_COMMAND=.*|NEXTCLOUD_OCC_COMMAND=/usr/local/bin/status-of-occ php "
                 f"{NEXTCLOUD}/occ|' /etc/quillmere/quillmere.config")
    container.run("systemctl", "restart", "quillmere", check=False)
    wait_until(lambda: container.run("pgrep", "-x", "-u", www, "journalctl", check=False).returncode == 0, 30,
               "the follower to run")
    follower = container.run("pgrep", "-x", "-u", www, "journalctl", check=False).stdout.split()
    follower_status = container.run("cat", f"/proc/{follower[0]}/status", check=False).stdout if follower else ""
    main_status = container.run("cat", f"/proc/{unit_property(container, 'MainPID')}/status", check=False).stdout
    container.sh(f"cd /tmp && echo group > journal-group.txt && smbclient //127.0.0.1/nextcloud "
                 f"-U alice%{PASSWORD} -c 'put journal-group.txt'")
    scan_status = wait_until(lambda: container.run("cat", recorded, check=False).stdout, 60,
                             "a scan to record its /proc/self/status")
    groups = status_field(scan_status or "", "Groups")
    check("a scan under the bare-metal unit is not in the journal's group, and holds no capability",
          groups is not None and journal_gid not in groups and status_field(scan_status, "CapEff") == ["0" * 16]
          and status_field(scan_status, "CapPrm") == ["0" * 16],
          f"systemd-journal is {journal_gid}; the scan's {scan_status}\n{container.journal('quillmere')[-1500:]}")
    check("the follower keeps the journal's group", journal_gid in (status_field(follower_status, "Groups") or []),
          follower_status)
    check("the service itself left the journal's group and gave up its capabilities",
          journal_gid not in (status_field(main_status, "Groups") or [journal_gid]) and
          status_field(main_status, "CapEff") == ["0" * 16], main_status)
    journal = container.journal("quillmere")
    check("no warning about the journal's group", "journal's group" not in journal, journal[-1500:])


def unit_property_of(container, unit, name):
    return container.run("systemctl", "show", "-P", name, unit, check=False).stdout.strip()


def main():
    global KIT
    deb, docker_cli = sys.argv[1], sys.argv[2]
    KIT = nextcloudkit.kit_dir()
    container = Container()
    # The copy is an overlay of / alone: a kit cached on another mount (the
    # Debian 13 machine's cache, bound in by scripts/test-trixie) is bound in.
    if not os.path.exists(container.root + os.path.join(KIT, "setup-nextcloud")):
        os.makedirs(container.root + KIT, exist_ok=True)
        subprocess.run(["mount", "--bind", KIT, container.root + KIT], check=True)
    try:
        test(container, deb, docker_cli)
    finally:
        container.shutdown()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("installed package: every check passed")


if __name__ == "__main__":
    main()
