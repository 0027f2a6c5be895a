"""Drives the real quillmere binary from outside.

Each Service runs the binary in a temp working directory with its own
quillmere.config, and with stand-ins first on PATH: a docker that records
every invocation (tests/standins/docker.c, built by CMake), and a journalctl
that either replays lines from a FIFO (precise timing) or is the real
journalctl reading a journal file that systemd-journal-remote writes.
"""

import dataclasses
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(os.path.dirname(HERE), "standins")
BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(HERE, "..", "..", "build", "quillmere"))
# Test equipment built by CMake: the docker stand-in, and LD_PRELOAD shims
# that make chosen fork() or pthread_create() calls fail.
DOCKER_STANDIN = os.path.abspath(os.environ.get("QUILLMERE_DOCKER_STANDIN",
                                                os.path.join(HERE, "..", "..", "build", "standins", "docker")))
FAIL_FORK_SHIM = os.environ.get("QUILLMERE_FAIL_FORK_SHIM",
                                os.path.join(HERE, "..", "..", "build", "tests", "libfailfork.so"))
FAIL_THREAD_SHIM = os.environ.get("QUILLMERE_FAIL_THREAD_SHIM",
                                  os.path.join(HERE, "..", "..", "build", "tests", "libfailthread.so"))
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"
# What reading /proc/PID/... raises when the process ends meanwhile: ENOENT
# before the open, ESRCH between the open and the read.
PROCESS_GONE = (FileNotFoundError, ProcessLookupError)


@dataclass
class Scan:
    argv: list  # of bytes
    start: int  # ns since the epoch
    end: int    # ns since the epoch; 0 while the scan still runs, or if it never ended by itself
    pid: int = 0  # the stand-in's pid
    program: str = "docker"  # the name the stand-in was run by
    status: int = None  # its exit status once it ended by itself


def user_scan(name, container=b"web"):
    return [b"exec", b"--user", b"www-data", container, b"/var/www/html/occ", b"files:scan",
            b"--path=" + name]


def groupfolder_scan(folder_id, container=b"web"):
    return [b"exec", b"--user", b"www-data", container, b"/var/www/html/occ", b"groupfolder:scan",
            b"--", folder_id]


def audit(target: bytes, op=b"pwrite_send", path=b"/srv/share/x.txt"):
    """One line as journalctl prints a full_audit entry."""
    return b"Dec 22 02:10:24 host smbd_audit[3799]: u|127.0.0.1|pc|" + target + b"|" + op + b"|ok|" + path


# Every bound on a wait is stretched by this factor: a wait ends as soon as
# its event comes, so a longer bound costs a passing test nothing, and under
# a sanitizer on two busy cores the service is many times slower than the
# bounds were first set for. QUILLMERE_TEST_TIMEOUT_SCALE overrides it.
TIMEOUT_SCALE = float(os.environ.get("QUILLMERE_TEST_TIMEOUT_SCALE") or
                      (4 if os.environ.get("QUILLMERE_SANITIZE") else 2))


def wait_until(predicate, timeout=10.0, what="condition", interval=0.01):
    timeout *= TIMEOUT_SCALE
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class FifoJournal:
    """journalctl stand-in fed through a FIFO; the test decides when each line arrives."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "journal.fifo")
        os.mkfifo(self.path)
        self.fd = None

    def env(self):
        return {"QUILLMERE_JOURNAL_FIFO": self.path}

    def standin(self):
        return os.path.join(STANDINS, "journalctl-fifo")

    def prime(self):
        pass

    def is_read_by(self, pid):
        """True: the follower opens the FIFO only together with its writer
        (see _open), and nothing written is lost before that."""
        return True

    def _open(self):
        # The follower opens the FIFO for reading once it runs; until then an
        # O_NONBLOCK open for writing fails with ENXIO.
        def try_open():
            try:
                return os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return None
        fd = wait_until(try_open, what="the journal follower to open its FIFO")
        os.set_blocking(fd, True)
        self.fd = fd

    def write(self, data: bytes):
        if self.fd is None:
            self._open()
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def close(self):
        if self.fd is None:
            self._open()
        os.close(self.fd)
        self.fd = -1

    def cleanup(self):
        if self.fd not in (None, -1):
            os.close(self.fd)


class RealJournal:
    """The real journalctl following a journal file written by systemd-journal-remote."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "journal")
        os.mkdir(self.dir)
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.boot_id = f.read().strip().replace("-", "")
        # journald adds the machine id to every entry, and the follower of a
        # service with a state file matches it.
        with open("/etc/machine-id") as f:
            self.machine_id = f.read().strip()
        self.remote = subprocess.Popen(
            [JOURNAL_REMOTE, f"--output={self.dir}/x.journal", "--split-mode=none", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def env(self):
        return {"QUILLMERE_JOURNAL_DIR": self.dir}

    def standin(self):
        return os.path.join(STANDINS, "journalctl-directory")

    def prime(self):
        # journalctl -f needs an entry of this boot in the file when it
        # starts, and "--since now" skips this one.
        self.entry(b"smbd starting")
        wait_until(self.holds_an_entry, what="the journal file's first entry")

    def holds_an_entry(self):
        return os.path.exists(f"{self.dir}/x.journal") and subprocess.run(
            ["/usr/bin/journalctl", f"--directory={self.dir}", "-q", "-n", "1", "-o", "cat"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout != b""

    def is_read_by(self, pid):
        return reads_a_journal_file(pid, self.dir)

    def entry(self, message: bytes, unit=b"smbd.service"):
        """Logs `message` as smbd's entry, as journald stores it; the MESSAGE
        field in its binary form, which holds any bytes."""
        fields = [
            b"__REALTIME_TIMESTAMP=%d" % (time.time_ns() // 1000),
            b"_BOOT_ID=" + self.boot_id.encode(),
            b"_MACHINE_ID=" + self.machine_id.encode(),
            b"_HOSTNAME=host",
            b"_SYSTEMD_UNIT=" + unit,
            b"SYSLOG_IDENTIFIER=smbd_audit",
            b"_PID=3799",
        ]
        self.remote.stdin.write(b"\n".join(fields) + b"\nMESSAGE\n" + struct.pack("<Q", len(message)) + message +
                                b"\n\n")
        self.remote.stdin.flush()

    def write(self, data: bytes):
        for line in data.split(b"\n"):
            if line:
                self.entry(line)

    def close(self):
        raise NotImplementedError("the real follower never ends by itself")

    def cleanup(self):
        self.remote.stdin.close()
        self.remote.wait(timeout=10)


class Service:
    """One run of the quillmere binary."""

    def __init__(self, config=b"NEXTCLOUD_CONTAINER_NAME=web\n", journal="fifo", docker_sleep=None,
                 docker=True, env=None, preexec_fn=None, binary=None, fail_fork=None, wrapper=(),
                 stdout_fd=None, workdir_parent=None, args=()):
        """journal: "fifo" (FifoJournal), "real" (RealJournal), or a function
        of the working directory that returns an object with their methods
        (the e2e chain's journald). docker: True for the docker stand-in,
        False for none. fail_fork: the numbers of the service's fork() calls
        that fail (LD_PRELOAD shim). wrapper: a command the binary runs under,
        such as valgrind. stdout_fd: a descriptor for the service's standard
        output instead of the file that stdout() reads. workdir_parent: where
        the working directory is made, instead of the temp directory. args:
        the service's command-line arguments."""
        self.workdir = tempfile.mkdtemp(prefix="quillmere-it-", dir=workdir_parent)
        os.chmod(self.workdir, 0o755)
        self.bindir = os.path.join(self.workdir, "bin")
        self.dockerlog = os.path.join(self.workdir, "docker.log")
        os.mkdir(self.bindir)
        with open(os.path.join(self.workdir, "quillmere.config"), "wb") as f:
            f.write(config)
        kinds = {"fifo": FifoJournal, "real": RealJournal}
        self.journal = kinds.get(journal, journal)(self.workdir)
        if self.journal.standin():
            os.symlink(self.journal.standin(), os.path.join(self.bindir, "journalctl"))
        if docker:
            os.symlink(DOCKER_STANDIN, os.path.join(self.bindir, "docker"))
        self.docker_script = os.path.join(self.workdir, "docker-script")
        self.env = {
            "PATH": self.bindir + ":/usr/bin:/bin",
            "QUILLMERE_DOCKER_LOG": self.dockerlog,
            "QUILLMERE_DOCKER_SCRIPT": self.docker_script,
            "LANG": "C",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]
        if docker_sleep is not None:
            self.env["QUILLMERE_DOCKER_SLEEP"] = str(docker_sleep)
        self.env.update(self.journal.env())
        if fail_fork:
            self.env["LD_PRELOAD"] = os.path.abspath(FAIL_FORK_SHIM)
            self.env["QUILLMERE_FAIL_FORK"] = ",".join(str(n) for n in fail_fork)
            # ASan wants its runtime first among the loaded libraries.
            if "ASAN_OPTIONS" in self.env:
                self.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        self.env.update(env or {})
        self.preexec_fn = preexec_fn
        self.binary = binary or BINARY
        self.wrapper = list(wrapper)
        self.stdout_fd = stdout_fd
        self.args = list(args)
        self.proc = None
        self.docker_records = DockerLog(self.dockerlog)

    def start(self):
        self.journal.prime()
        self.stdout_path = os.path.join(self.workdir, "stdout")
        self.stderr_path = os.path.join(self.workdir, "stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            command = self.wrapper + [os.path.abspath(self.binary)] + self.args
            self.proc = subprocess.Popen(command, cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=out if self.stdout_fd is None else self.stdout_fd, stderr=err,
                                         preexec_fn=self.preexec_fn, start_new_session=True)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if exc[0] is not None:
            self.tell_what_happened()
        try:
            # A sanitizer report from inside the service fails the test that
            # ran it, whatever the test itself checked.
            reports = sanitizer_reports(self.stderr()) if self.proc else []
        finally:
            shutil.rmtree(self.workdir, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer report from the service: " + repr(reports[:5]))

    def tell_what_happened(self, lines=60):
        """On a failed test: the end of the service's output and of its scans,
        on the test's standard error, which CTest shows for a failed test."""
        def tail(read):
            try:
                return b"\n".join(read().split(b"\n")[-lines:]).decode(errors="replace")
            except (OSError, AttributeError):
                return "(none)"
        scans = [f"{b' '.join(s.argv[-2:]).decode(errors='replace')} "
                 f"{'running' if not s.end else 'status ' + str(s.status)}" for s in self.scans()]
        sys.stderr.write(f"--- the service's stdout, last {lines} lines:\n{tail(self.stdout)}\n"
                         f"--- its stderr:\n{tail(self.stderr)}\n"
                         f"--- its scans, last {lines} of {len(scans)}:\n" + "\n".join(scans[-lines:]) + "\n")

    # Input

    def script_docker(self, *lines: str):
        """Sets what the recording docker stand-in does per last argument
        (see tests/standins/docker.c); each invocation reads it afresh, so this
        may change while the service runs."""
        part = self.docker_script + ".part"
        with open(part, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(part, self.docker_script)

    def send(self, *lines):
        """Writes each line, newline-terminated, to the journal."""
        self.journal.write(b"".join(line + b"\n" for line in lines))

    def send_raw(self, data: bytes):
        self.journal.write(data)

    def end_journal(self):
        self.journal.close()

    # Output

    def stdout(self) -> bytes:
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self) -> bytes:
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def stdout_lines(self):
        return self.stdout().split(b"\n")[:-1]

    def wait_for_stdout(self, line: bytes, count=1, timeout=10.0):
        wait_until(lambda: self.stdout_lines().count(line) >= count, timeout,
                   f"{count}x {line!r} on stdout")

    def scans(self, finished_only=False):
        """Every docker invocation so far, ordered by start time."""
        return [scan for scan in self.docker_records.read() if scan.end or not finished_only]

    def latest_user_scan_starts(self):
        """For each user scanned so far, the start time of its latest finished scan."""
        latest = {}
        for scan in self.scans(finished_only=True):
            name = scan.argv[-1][len(b"--path="):]
            latest[name] = max(latest.get(name, 0), scan.start)
        return latest

    def scanned_after(self, last_write):
        """True when each user in `last_write` (name -> ns) has a scan that started after it."""
        latest = self.latest_user_scan_starts()
        return all(latest.get(name, 0) > written for name, written in last_write.items())

    def wait_for_scans(self, count, timeout=10.0):
        def finished():
            scans = self.scans(finished_only=True)
            return scans if len(scans) >= count else None
        return wait_until(finished, timeout, f"{count} finished scans")

    def wait_exit(self, timeout=20.0):
        return self.proc.wait(timeout=timeout * TIMEOUT_SCALE)

    def children(self, pid=None):
        """Pids of the live (or zombie) children of `pid`, the service by default,
        whichever of its threads started them."""
        return children(pid or self.proc.pid)

    def children_alive_together(self):
        """Children of the service that were all alive at one instant.

        One read of the children lists is no snapshot: the kernel walks them
        entry by entry, so a scan reaped and its successor started during the
        walk are both listed. A pid seen in two reads in a row was alive
        throughout (pids are not reused that fast), and so every pid in both
        was alive at the instant between them."""
        first = self.children()
        return first & self.children()

    def descendants(self):
        """Pids of every live process below the service, deepest last."""
        return descendants(self.proc.pid)

    def wait_following(self, timeout=10.0):
        """Waits until the follower reads the journal: a line sent after this
        reaches the service even when its follower starts from "now"."""
        def reading():
            if self.proc.poll() is not None:
                raise AssertionError(f"the service exited with {self.proc.returncode}: {self.stderr()!r}")
            pid = self.follower()
            return pid if pid and self.journal.is_read_by(pid) else None
        return wait_until(reading, timeout, "the follower to read the journal")

    def follower(self):
        """Pid of the process that follows the journal for the service (the
        FIFO stand-in's cat, or the real journalctl), or None while there is none."""
        for pid in self.descendants():
            if self.command_line(pid)[:1] in ([b"cat"], [b"journalctl"], [b"/usr/bin/journalctl"]):
                return int(pid)
        return None

    def command_line(self, pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().split(b"\0")[:-1]
        except PROCESS_GONE:
            return []

    def open_fds(self):
        """The service's open file descriptors, as {fd: what it points to}."""
        fds = {}
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                fds[int(fd)] = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
            except FileNotFoundError:
                pass
        return fds

    def zombies(self):
        found = []
        for pid in self.children():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        found.append(pid)
            except PROCESS_GONE:
                pass
        return found

    def stop(self):
        if self.proc:
            # Scans and the follower run in process groups of their own, so
            # each group below the service goes, not just the service's. The
            # service is stopped first, so that it starts nothing meanwhile.
            below = []
            if self.proc.poll() is None:
                try:
                    os.kill(self.proc.pid, signal.SIGSTOP)
                except ProcessLookupError:
                    pass
                below = self.descendants()
            # Stand-ins that outlived a service which ended by itself.
            kill_groups(self.proc.pid, below + self.leftover_standins())
            self.proc.wait()
        self.journal.cleanup()

    def leftover_standins(self):
        """Pids of recording docker stand-ins of this run that still live,
        wherever they have been reparented to."""
        found = []
        for scan in self.scans():
            if not scan.pid or not alive(scan.pid):
                continue
            try:
                with open(f"/proc/{scan.pid}/environ", "rb") as f:
                    mine = b"QUILLMERE_DOCKER_LOG=" + self.dockerlog.encode() in f.read().split(b"\0")
                if mine:
                    found.append(scan.pid)
            except (*PROCESS_GONE, PermissionError):
                pass
        return found


class DockerLog:
    """The records of the docker stand-in (tests/standins/docker.c) in the
    file `path`, read on from where the last read stopped."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.scans = []
        self.running = {}  # pid -> its scan, until its end record

    def read(self):
        """Every invocation recorded so far, ordered by start time."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            data = b""
        at = 0
        while True:
            header_end = data.find(b"\n", at)
            if header_end < 0:
                break
            fields = data[at:header_end].split(b" ")
            if fields[0] == b"B":
                length = int(fields[5])
                if header_end + 1 + length > len(data):
                    break  # a record still being written
                arguments = data[header_end + 1:header_end + 1 + length]
                scan = Scan(arguments.split(b"\0")[:-1], int(fields[3]), 0, int(fields[1]), fields[4].decode())
                self.scans.append(scan)
                self.running[scan.pid] = scan
                at = header_end + 1 + length
            else:
                scan = self.running.pop(int(fields[1]))
                scan.end, scan.status = int(fields[2]), int(fields[3])
                at = header_end + 1
        self.offset += at
        # Copies: what a caller holds does not change under it.
        return sorted((dataclasses.replace(scan) for scan in self.scans), key=lambda s: s.start)


def recorded_calls(log):
    """(pid, argv, start, end) of each call that the docker stand-in recorded
    in the file `log`; argv as bytes, end 0 while it runs."""
    return [(scan.pid, scan.argv, scan.start, scan.end) for scan in DockerLog(log).read()]


def reads_a_journal_file(pid, directory=None):
    """True once process `pid` (a journalctl) has a journal file open, of
    `directory` if given: journalctl has then taken "now" for its --since,
    and every entry written from here on reaches it."""
    return any(path.endswith(".journal") and (directory is None or path.startswith(directory + "/"))
               for path in open_files(pid))


def open_files(pid):
    """What the open descriptors of `pid` point to; empty once it has gone."""
    found = []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except PROCESS_GONE:
        return found
    for fd in fds:
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except PROCESS_GONE:
            pass
    return found


def children(pid):
    """Pids of the live (or zombie) children of `pid`, whichever of its
    threads started them."""
    own = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except PROCESS_GONE:
        return own
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                own |= set(f.read().split())
        except PROCESS_GONE:
            pass
    return own


def descendants(pid):
    """Pids of every live process below `pid`, deepest last."""
    found = []
    queue = [str(pid)]
    while queue:
        kids = sorted(children(queue.pop(0)))
        found += kids
        queue += kids
    return found


def kill_groups(leader, pids):
    """SIGKILL to the process group `leader` leads and to the group of each of
    `pids` (scans and followers run in groups of their own), never to ours."""
    groups = {leader}
    for pid in pids:
        try:
            groups.add(os.getpgid(int(pid)))
        except ProcessLookupError:
            pass
    groups.discard(os.getpgrp())
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


def alive(pid):
    """True while `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except PROCESS_GONE:
        return False


def peak_overlap(scans):
    """The most scans whose recorded run times overlap at one instant."""
    events = sorted([(s.start, 1) for s in scans] + [(s.end, -1) for s in scans])
    running = peak = 0
    for _, step in events:
        running += step
        peak = max(peak, running)
    return peak


def sanitizer_reports(text: bytes):
    return re.findall(rb"(?:(?:ERROR|FATAL): \w*Sanitizer|WARNING: ThreadSanitizer|runtime error:)[^\n]*",
                      text)
