"""The genuine chain on loopback, for the end-to-end test and the demo.

A real smbd that loads dist/smb.conf.example writes full_audit lines through
syslog(3); a real systemd-journald, started here by itself, files them under
smbd.service; the real quillmere binary follows them with the real, unmodified
`journalctl -u smbd --since now -f --all`; and a docker stand-in takes the scans.

All of it runs inside a private mount namespace (tests/e2e/run and
scripts/demo start one with `unshare --mount --propagation private`), where
/dev, /run/systemd, /run/log, /var/log/journal and /srv are fresh tmpfs
mounts and /etc/passwd and /etc/group are copies with the test's Samba users
and the group folder's group in them, in place of any entry of the host's
under the same names (a host's own alice, bob or `projects` group would
otherwise win the lookup). Nothing of it is visible outside, and every process started here is
stopped by its pid.

journald takes the unit of an entry from the sender's cgroup, so smbd runs in
a cgroup named smbd.service. Where the cgroup hierarchy is not writable, a
small relay (syslog_relay.py) stands in for journald: it takes the datagrams
on /dev/log and hands them to systemd-journal-remote, and journalctl reads
that journal file with --directory.
"""

import ctypes
import grp
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import Service, reads_a_journal_file  # noqa: E402
# Re-exported for the e2e tests and the demo.
from harness import DOCKER_STANDIN, recorded_calls, wait_until  # noqa: E402,F401

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nextcloud"))
from nextcloudkit import NextcloudInstance  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EXAMPLE_SMB_CONF = os.path.join(REPO, "dist", "smb.conf.example")
STANDINS = os.path.join(REPO, "tests", "standins")
SYSLOG_RELAY = os.path.join(HERE, "syslog_relay.py")

# Where the example's shares keep their files; a tmpfs on /srv in here.
NEXTCLOUD_DATA = "/srv/nextcloud/data"
# Where a chain that ends in the real Nextcloud keeps its server: the path of
# the README's bare-metal line, on a tmpfs mounted in here.
NEXTCLOUD_SERVER = "/var/www/nextcloud"
BARE_METAL_OCC_COMMAND = f"sudo -u www-data php {NEXTCLOUD_SERVER}/occ"
# The group folder that the example's [projects] share belongs to, and the
# Unix group that its `valid users` lets in.
EXAMPLE_GROUPFOLDER_ID = "1"
EXAMPLE_GROUPFOLDER_GROUP = "projects"

# Shares outside Nextcloud that audit too (see _start_smbd), in the tmpfs on /srv.
OTHER_SHARES_DIR = "/srv/other"
OTHER_AUDITED_SHARE = "other-audited"
OTHER_UNSYSLOGGED_SHARE = "other-unsyslogged"

JOURNALD = "/lib/systemd/systemd-journald"
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"
JOURNALD_SOCKET = "/run/systemd/journal/dev-log"
DEVICE_NODES = ("null", "zero", "full", "random", "urandom", "tty")

PR_SET_CHILD_SUBREAPER = 36

JOURNALD_DROPIN = """\
[Journal]
Storage=volatile
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
ReadKMsg=no
RateLimitIntervalSec=0
RateLimitBurst=0
"""


class StartedInContext:
    """`with` starts the object and stops it on the way out, also when starting fails half-way."""

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()


def in_private_mount_namespace():
    """True when this process's mount namespace is not that of init, nor of whoever started it."""
    own = os.readlink("/proc/self/ns/mnt")
    others = []
    for pid in (1, os.getppid()):
        try:
            others.append(os.readlink(f"/proc/{pid}/ns/mnt"))
        except OSError:
            pass
    return bool(others) and own not in others


def missing_programs():
    needed = ["smbd", "smbclient", "smbpasswd", "journalctl", "mount", "umount", JOURNALD, JOURNAL_REMOTE]
    return [p for p in needed if shutil.which(p, path="/usr/sbin:/usr/bin:/sbin:/bin") is None]


def samba_login_name(name):
    """The login name as %U gives it: Samba lower-cases it and replaces each
    character other than a letter, a digit, ".", "-", "_" or a space by "_"."""
    return "".join(c if c.isascii() and (c.isalnum() or c in ".-_ ") else "_" for c in name.lower())


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cgroup2_mount():
    """The mount point of the cgroup v2 hierarchy, or None."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            fstype = fields[fields.index("-") + 1]
            if fstype == "cgroup2":
                found.append(fields[4])
    for preferred in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if preferred in found:
            return preferred
    return found[0] if found else None


def stop_pid(proc, timeout=10.0):
    """SIGTERM, then SIGKILL after `timeout`, and reap. Only for our own children."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class SambaChain(StartedInContext):
    """Journal, Samba users and smbd in this mount namespace. Use as a context manager."""

    def __init__(self, users=("alice",), groupfolder_members=None, relay=False, log=None, smbd_env=None,
                 nextcloud=False, nextcloud_server=NEXTCLOUD_SERVER, journald_rate_limit=None,
                 host_accounts=("", "")):
        """`groupfolder_members`: the users in the group folder share's group; all of them by default.
        `nextcloud`: the shares' data directory is that of a real Nextcloud set up from the kit
        (self.nextcloud, a NextcloudInstance; its users are alice and bob), whose server is at
        `nextcloud_server`, under /var/www. `journald_rate_limit`: (RateLimitIntervalSec,
        RateLimitBurst) for journald, which otherwise keeps every line. `host_accounts`: (passwd
        lines, group lines) added to the copies before the chain's own, as a host's own entries
        would stand there, to show that they change nothing."""
        if os.geteuid() != 0:
            raise RuntimeError("the genuine chain needs root")
        if not in_private_mount_namespace():
            # It mounts over /dev and /run/systemd: never in the host's namespace.
            raise RuntimeError("run me inside `unshare --mount --propagation private`")
        missing = missing_programs()
        if missing:
            raise RuntimeError(f"missing {', '.join(missing)}: install samba samba-vfs-modules smbclient "
                               "systemd systemd-journal-remote util-linux")
        self.users = {name: secrets.token_hex(8) for name in users}
        self.groupfolder_members = tuple(users if groupfolder_members is None else groupfolder_members)
        self.force_relay = relay
        self.journald_rate_limit = journald_rate_limit
        self.host_accounts = host_accounts
        # Added to smbd's environment (a fault shim, say).
        self.smbd_env = smbd_env or {}
        self.log = log or (lambda text: None)
        self.tmp = tempfile.mkdtemp(prefix="quillmere-e2e-")
        # smbd's per-user process must be able to enter it.
        os.chmod(self.tmp, 0o755)
        self.port = None
        self.mode = None  # "journald" or "relay"
        self.journald = self.relay = self.journal_remote = self.smbd = None
        self.cgroup = None
        self.journal_dir = os.path.join(self.tmp, "journal")
        self.nextcloud = NextcloudInstance(root=nextcloud_server, data=NEXTCLOUD_DATA, log=self.log) \
            if nextcloud else None
        self.mounted_www = False

    # Set-up

    def start(self):
        # smbd's helpers outlive it by a moment; as their subreaper we reap
        # them ourselves instead of leaving zombies to init.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self._private_mounts()
        if self.nextcloud:
            self._start_nextcloud()
        self._add_users()
        self._make_shares()
        self.cgroup = None if self.force_relay else self._make_cgroup()
        if self.cgroup:
            self.mode = "journald"
            self._start_journald()
        else:
            self.mode = "relay"
            self._start_relay()
        self._start_smbd()
        self._set_passwords()

    def _private_mounts(self):
        # /dev: a tmpfs with the real device nodes bound in, and /dev/log
        # pointing at the socket that journald (or the relay) creates.
        real_dev = os.path.join(self.tmp, "real-dev")
        os.mkdir(real_dev)
        run(["mount", "--bind", "/dev", real_dev])
        run(["mount", "-t", "tmpfs", "-o", "mode=0755,nosuid", "tmpfs", "/dev"])
        for name in DEVICE_NODES:
            open(f"/dev/{name}", "w").close()
            run(["mount", "--bind", f"{real_dev}/{name}", f"/dev/{name}"])
        os.mkdir("/dev/shm")
        run(["mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm"])
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                             ("log", JOURNALD_SOCKET)):
            os.symlink(target, f"/dev/{name}")
        run(["umount", real_dev])
        os.rmdir(real_dev)

        for path in ("/run/systemd", "/run/log"):
            os.makedirs(path, exist_ok=True)
            run(["mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs", path])
        if os.path.isdir("/var/log/journal"):
            run(["mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs", "/var/log/journal"])
        run(["mount", "-t", "tmpfs", "-o", "mode=0755,nodev", "tmpfs", "/srv"])

    def _start_nextcloud(self):
        www = os.path.dirname(self.nextcloud.root)
        # Only a mount point: the server lives on a tmpfs over it, in here.
        # It stays when the chain stops: chains in other namespaces may be
        # mounted on it, and removing it would take their servers away.
        os.makedirs(www, exist_ok=True)
        run(["mount", "-t", "tmpfs", "-o", "mode=0755,nodev", "tmpfs", www])
        self.mounted_www = True
        self.nextcloud.start()

    def _add_users(self):
        # The users and the group folder's group exist only here: copies of
        # passwd and group bound over the real ones. An entry of the host's
        # under one of their names is left out of the copy: the lookup takes
        # the first entry of a name, and a host's `projects` without bob in it
        # would refuse him the group folder's share.
        host_passwd, host_group = self.host_accounts
        base = {}
        for path, extra in (("/etc/passwd", host_passwd), ("/etc/group", host_group)):
            with open(path) as f:
                base[path] = f.read()
            if base[path] and not base[path].endswith("\n"):
                base[path] += "\n"
            base[path] += extra
        taken = set()
        for path in base:
            for line in base[path].splitlines():
                fields = line.split(":")
                if len(fields) > 2 and fields[2].isdigit():
                    taken.add(int(fields[2]))
        uid = 61000
        passwd_lines, group_lines = [], []
        for name in self.users:
            while uid in taken:
                uid += 1
            passwd_lines.append(f"{name}:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin\n")
            group_lines.append(f"{name}:x:{uid}:\n")
            uid += 1
        while uid in taken:
            uid += 1
        group_lines.append(f"{EXAMPLE_GROUPFOLDER_GROUP}:x:{uid}:{','.join(self.groupfolder_members)}\n")
        ours = set(self.users) | {EXAMPLE_GROUPFOLDER_GROUP}
        for path, extra in (("/etc/passwd", passwd_lines), ("/etc/group", group_lines)):
            kept = [line + "\n" for line in base[path].splitlines() if line.split(":", 1)[0] not in ours]
            copy = os.path.join(self.tmp, os.path.basename(path))
            with open(copy, "w") as f:
                f.writelines(kept + extra)
            os.chmod(copy, 0o644)
            run(["mount", "--bind", copy, path])

    def _make_shares(self):
        www = pwd.getpwnam("www-data")
        dirs = [f"{NEXTCLOUD_DATA}/{samba_login_name(name)}/files" for name in self.users]
        dirs.append(f"{NEXTCLOUD_DATA}/__groupfolders/{EXAMPLE_GROUPFOLDER_ID}/files")
        for path in dirs:
            os.makedirs(path, exist_ok=True)
        for name in ("audited", "unsyslogged"):
            os.makedirs(os.path.join(OTHER_SHARES_DIR, name), mode=0o777)
            os.chmod(os.path.join(OTHER_SHARES_DIR, name), 0o777)
        for root, subdirs, _ in os.walk("/srv/nextcloud"):
            for path in [root] + [os.path.join(root, d) for d in subdirs]:
                os.chown(path, www.pw_uid, www.pw_gid)

    def _make_cgroup(self):
        """A writable cgroup named smbd.service, or None where there is none."""
        root = cgroup2_mount()
        if root is None:
            self.log("no cgroup v2 hierarchy")
            return None
        slice_dir = os.path.join(root, f"quillmere-e2e-{os.getpid()}-{secrets.token_hex(3)}.slice")
        service = os.path.join(slice_dir, "smbd.service")
        try:
            os.makedirs(service)
        except OSError as e:
            self.log(f"cgroup hierarchy {root} is not writable ({e.strerror})")
            try:
                os.rmdir(slice_dir)
            except OSError:
                pass
            return None
        # Moving a process in may still be refused; try with a throw-away one.
        probe = subprocess.Popen(["sleep", "60"])
        try:
            with open(os.path.join(service, "cgroup.procs"), "w") as f:
                f.write(str(probe.pid))
        except OSError as e:
            self.log(f"cannot move a process into {service} ({e.strerror})")
            service = None
        finally:
            probe.kill()
            probe.wait()
        if service is None:
            self._remove_cgroup(os.path.join(slice_dir, "smbd.service"))
        return service

    def _start_journald(self):
        os.makedirs("/run/systemd/journald.conf.d")
        dropin = JOURNALD_DROPIN
        if self.journald_rate_limit:
            interval, burst = self.journald_rate_limit
            dropin = dropin.replace("RateLimitIntervalSec=0\nRateLimitBurst=0\n",
                                    f"RateLimitIntervalSec={interval}\nRateLimitBurst={burst}\n")
        with open("/run/systemd/journald.conf.d/quillmere-e2e.conf", "w") as f:
            f.write(dropin)
        log = open(os.path.join(self.tmp, "journald.log"), "wb")
        self.journald = subprocess.Popen([JOURNALD], stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        log.close()
        self._wait_alive(self.journald, lambda: os.path.exists(JOURNALD_SOCKET), "journald's sockets",
                         "journald.log")

    def _start_relay(self):
        os.makedirs(os.path.dirname(JOURNALD_SOCKET))
        os.mkdir(self.journal_dir)
        log = open(os.path.join(self.tmp, "relay.log"), "wb")
        self.journal_remote = subprocess.Popen(
            [JOURNAL_REMOTE, f"--output={self.journal_dir}/relay.journal", "--split-mode=none", "-"],
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        self.relay = subprocess.Popen(
            [sys.executable, SYSLOG_RELAY, JOURNALD_SOCKET, shutil.which("smbd", path="/usr/sbin:/sbin")],
            stdin=subprocess.DEVNULL, stdout=self.journal_remote.stdin, stderr=log)
        self.journal_remote.stdin.close()
        log.close()
        # The relay writes a priming entry first: journalctl -f follows only
        # the current boot, and only once the file exists.
        self._wait_alive(self.relay, lambda: os.path.exists(JOURNALD_SOCKET) and os.listdir(self.journal_dir),
                         "the syslog relay and its journal file", "relay.log")

    def _start_smbd(self):
        self.port = free_port()
        for name in ("lock", "state", "cache", "private", "pid", "ncalrpc"):
            os.mkdir(os.path.join(self.tmp, name))
        self.smb_conf = os.path.join(self.tmp, "smb.conf")
        with open(self.smb_conf, "w") as f:
            f.write(f"""\
[global]
   server role = standalone server
   passdb backend = tdbsam
   smb ports = {self.port}
   interfaces = lo
   bind interfaces only = yes
   lock directory = {self.tmp}/lock
   state directory = {self.tmp}/state
   cache directory = {self.tmp}/cache
   private dir = {self.tmp}/private
   pid directory = {self.tmp}/pid
   ncalrpc dir = {self.tmp}/ncalrpc
   usershare path =
   load printers = no
   printing = bsd
   printcap name = /dev/null
   disable spoolss = yes
   log level = 1
   # The shares and the audit settings, exactly as an admin installs them.
   include = {EXAMPLE_SMB_CONF}

# Two other audited shares, as a host may have besides Nextcloud's: one with
# full_audit's default prefix, one kept out of syslog as the example advises.
[{OTHER_AUDITED_SHARE}]
   path = {OTHER_SHARES_DIR}/audited
   read only = no
   vfs objects = full_audit
[{OTHER_UNSYSLOGGED_SHARE}]
   path = {OTHER_SHARES_DIR}/unsyslogged
   read only = no
   vfs objects = full_audit
   full_audit:syslog = no
""")
        self.client_conf = os.path.join(self.tmp, "client.conf")
        with open(self.client_conf, "w") as f:
            f.write("[global]\n   client min protocol = SMB2\n")

        procs = os.path.join(self.cgroup, "cgroup.procs") if self.cgroup else None

        def enter_cgroup():
            # In the child before exec, so that even smbd's first line carries the unit.
            if procs:
                with open(procs, "w") as f:
                    f.write(str(os.getpid()))

        self.smbd_log = os.path.join(self.tmp, "smbd.log")
        log = open(self.smbd_log, "wb")
        # No --no-process-group: smbd makes its own group, and on SIGTERM it
        # signals that group, never the one of whoever started it.
        self.smbd = subprocess.Popen(["smbd", "-F", "--debug-stdout", "-s", self.smb_conf],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env={**os.environ, **self.smbd_env}, preexec_fn=enter_cgroup)
        log.close()

        def accepting():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False

        self._wait_alive(self.smbd, accepting, f"smbd on 127.0.0.1:{self.port}", "smbd.log")

    def _set_passwords(self):
        for name, password in self.users.items():
            subprocess.run(["smbpasswd", "-c", self.smb_conf, "-a", "-s", name], check=True,
                           input=f"{password}\n{password}\n".encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def _wait_alive(self, proc, ready, what, logname):
        def check():
            if proc.poll() is not None:
                raise AssertionError(f"{what}: exited with {proc.returncode}\n{self.tail(logname)}")
            return ready()
        try:
            wait_until(check, 30, what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.tail(logname)}") from None

    def tail(self, logname, lines=20):
        try:
            with open(os.path.join(self.tmp, logname), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    # Use

    def smbclient(self, share, user, commands, machine=None, cwd=None):
        """Runs smbclient's `commands` on //127.0.0.1/share as `user`; returns its output."""
        returncode, output = self.try_smbclient(share, user, commands, machine, cwd)
        if returncode != 0 or "NT_STATUS_" in output:
            raise AssertionError(f"smbclient {share} {commands!r} failed ({returncode}):\n{output}"
                                 f"\nsmbd.log:\n{self.tail('smbd.log')}")
        return output

    def try_smbclient(self, share, user, commands, machine=None, cwd=None):
        """Like smbclient(), for commands that may fail: returns its exit status and output."""
        argv = ["smbclient", f"//127.0.0.1/{share}", "-p", str(self.port), "-s", self.client_conf,
                "-U", f"{user}%{self.users[user]}", "-c", commands]
        if machine is not None:
            argv += ["-n", machine]
        result = subprocess.run(argv, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        return result.returncode, (result.stdout + result.stderr).decode(errors="replace")

    def follower_env(self):
        """What quillmere's environment needs so that its journalctl reads this chain's journal."""
        if self.mode == "relay":
            return {"QUILLMERE_JOURNAL_DIR": self.journal_dir}
        return {}

    def follower_standin(self):
        """The journalctl to put first on quillmere's PATH, or None for the real one as it is."""
        if self.mode == "relay":
            return os.path.join(STANDINS, "journalctl-directory")
        return None

    def audit_lines(self):
        """The messages of smbd.service's journal so far that carry "|"-separated fields."""
        argv = ["journalctl", "-u", "smbd", "-o", "cat", "--no-pager"]
        if self.mode == "relay":
            argv.insert(1, f"--directory={self.journal_dir}")
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout
        return [line for line in out.decode(errors="replace").splitlines() if "|" in line]

    def smbd_log_text(self):
        with open(self.smbd_log, errors="replace") as f:
            return f.read()

    # Tear-down

    def stop(self):
        if self.smbd is not None and self.smbd.poll() is None:
            stop_pid(self.smbd)
        self._stop_smbd_leftovers()
        if self.cgroup:
            self._remove_cgroup(self.cgroup)
            self.cgroup = None
        stop_pid(self.relay)
        if self.journal_remote is not None:
            # The relay's end closed its stdin: it writes out and exits.
            try:
                self.journal_remote.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stop_pid(self.journal_remote)
        stop_pid(self.journald)
        if self.mounted_www:
            subprocess.run(["umount", os.path.dirname(self.nextcloud.root)], stdin=subprocess.DEVNULL, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _smbd_group(self):
        """(pid, state, parent) of each process in smbd's process group."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[2]) == self.smbd.pid:
                    found.append((int(entry), fields[0], int(fields[1])))
        return found

    def _stop_smbd_leftovers(self):
        # smbd ends its children on SIGTERM; any still alive (an on-demand
        # helper, a slow connection process) are ours too: in our cgroup, or
        # in smbd's own process group.
        if self.smbd is None:
            return

        def leftovers():
            if self.cgroup:
                try:
                    with open(os.path.join(self.cgroup, "cgroup.procs")) as f:
                        return [int(p) for p in f.read().split()]
                except OSError:
                    return []
            return [pid for pid, state, _ in self._smbd_group() if state != "Z"]

        deadline = time.monotonic() + 10
        while leftovers() and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in leftovers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not leftovers(), 10, "smbd's processes to end")
        # As their subreaper, we reap the orphans; the others' parent is init.
        for pid, _, parent in self._smbd_group():
            if parent == os.getpid():
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass

    def _remove_cgroup(self, service_dir):
        slice_dir = os.path.dirname(service_dir)
        for path in (service_dir, slice_dir):
            def removed(path=path):
                try:
                    os.rmdir(path)
                    return True
                except FileNotFoundError:
                    return True
                except OSError:
                    return False
            wait_until(removed, 10, f"removal of {path}")


def enter_chain_for_class(cls):
    """Starts `cls.chain` for a test class, stopped at the class's cleanup, and
    gives it `cls.files`: a client folder with report.txt to put over SMB."""
    cls.chain.__enter__()
    cls.addClassCleanup(cls.chain.stop)
    print(f"journal: {cls.chain.mode}, smbd on 127.0.0.1:{cls.chain.port}", file=sys.stderr)
    cls.files = os.path.join(cls.chain.tmp, "client-files")
    os.mkdir(cls.files)
    with open(os.path.join(cls.files, "report.txt"), "w") as f:
        f.write("quarterly numbers\n")


class ChainJournal:
    """The journal of a SambaChain as the harness's Service follows it:
    journald's own, or the relay's directory."""

    def __init__(self, chain):
        self.chain = chain

    def env(self):
        return self.chain.follower_env()

    def standin(self):
        return self.chain.follower_standin()

    def prime(self):
        pass

    def is_read_by(self, pid):
        return reads_a_journal_file(pid)

    def cleanup(self):
        pass


class QuillmereRun(StartedInContext):
    """One run of the real quillmere binary against a SambaChain: the
    harness's Service with the chain's journal and `docker` (a path) first
    on PATH, its output and the docker stand-in's records as text."""

    def __init__(self, binary, chain, config: bytes, docker, env=None):
        path = {"PATH": "{bin}:/usr/sbin:/usr/bin:/sbin:/bin"}
        self.service = Service(config, journal=lambda _: ChainJournal(chain), docker=False, binary=binary,
                               env={**path, **(env or {})}, workdir_parent=chain.tmp)
        self.service.env["PATH"] = self.service.env["PATH"].format(bin=self.service.bindir)
        os.symlink(docker, os.path.join(self.service.bindir, "docker"))
        self.docker_log = self.service.dockerlog

    def start(self):
        self.service.start()
        self.service.wait_following(timeout=30)

    def stop(self):
        if self.service.proc is not None:
            self.service.stop()

    def stdout_lines(self):
        return self.service.stdout().decode(errors="replace").splitlines()

    def stderr(self):
        return self.service.stderr().decode(errors="replace")

    def scans(self):
        """The argument lists that the docker stand-in got, oldest first."""
        return [[a.decode() for a in scan.argv] for scan in self.service.scans()]
