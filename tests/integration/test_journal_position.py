"""The journal position (STATE_FILE) across restarts: the real binary stopped,
killed and started again on a journal that systemd-journal-remote writes and
the real journalctl reads, and a soak through the export reader."""

import os
import random
import select
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest

from harness import FifoJournal, Service, sanitizer_reports, user_scan, wait_until

SANITIZED = bool(os.environ.get("QUILLMERE_SANITIZE"))
with open("/etc/machine-id") as _f:
    MACHINE_ID = _f.read().strip().encode()

# A journalctl in front of the harness's stand-in that appends its arguments
# to $QUILLMERE_JOURNAL_CALLS, one invocation a line, each argument ended by
# a NUL byte, and then runs the stand-in it wraps.
RECORDING_JOURNALCTL = """#!/bin/sh
{ for arg; do printf '%s\\0' "$arg"; done; printf '\\n'; } >>"$QUILLMERE_JOURNAL_CALLS"
exec "$QUILLMERE_JOURNAL_WRAPPED" "$@"
"""


def message(target: bytes, op=b"pwrite_send", path=b"/srv/share/x.txt"):
    """A full_audit MESSAGE field as smbd logs it, without the syslog prefix."""
    return b"u|127.0.0.1|pc|" + target + b"|" + op + b"|ok|" + path


def export_entries(data: bytes):
    """The entries of journalctl's export output as dicts of bytes."""
    entries, entry, at = [], {}, 0
    while at < len(data):
        end = data.index(b"\n", at)
        line = data[at:end]
        at = end + 1
        if not line:
            entries.append(entry)
            entry = {}
        elif b"=" in line:
            key, value = line.split(b"=", 1)
            entry[key] = value
        else:
            (length,) = struct.unpack("<Q", data[at:at + 8])
            entry[line] = data[at + 8:at + 8 + length]
            at += 8 + length + 1
    return entries


class PositionService(Service):
    """A service with STATE_FILE in its working directory that can be started
    again in the same place: the state file, the docker log and the journal
    outlive each run."""

    def __init__(self, journal="real", config=b"", state_file=True, start=True, **kwargs):
        """start: False to enter the `with` block before the first start, to
        prepare the journal or the state file."""
        super().__init__(journal=journal, **kwargs)
        self.start_on_enter = start
        self.state_path = os.path.join(self.workdir, "journal-position")
        with open(os.path.join(self.workdir, "quillmere.config"), "wb") as f:
            # No seeded targets, so that stderr holds only what a test expects.
            f.write(b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n" + config)
            if state_file:
                f.write(b"STATE_FILE=" + self.state_path.encode() + b"\n")
        # Record every journalctl call in front of the stand-in.
        link = os.path.join(self.bindir, "journalctl")
        wrapped = os.readlink(link)
        os.unlink(link)
        with open(link, "w") as f:
            f.write(RECORDING_JOURNALCTL)
        os.chmod(link, 0o755)
        self.calls_path = os.path.join(self.workdir, "journalctl-calls")
        self.env["QUILLMERE_JOURNAL_CALLS"] = self.calls_path
        self.env["QUILLMERE_JOURNAL_WRAPPED"] = wrapped
        self.earlier_runs = []  # (stdout, stderr) of each run before this one

    def __enter__(self):
        return self.start() if self.start_on_enter else self

    def journalctl_calls(self):
        try:
            with open(self.calls_path, "rb") as f:
                return [line.split(b"\0")[:-1] for line in f.read().split(b"\n")[:-1]]
        except FileNotFoundError:
            return []

    def restart(self):
        """Starts the binary again once the last run has ended."""
        assert self.proc.poll() is not None, "the last run has ended"
        self.earlier_runs.append((self.stdout(), self.stderr()))
        if isinstance(self.journal, FifoJournal):
            if self.journal.fd not in (None, -1):
                os.close(self.journal.fd)
            self.journal.fd = None
        return self.start()

    def terminate(self, timeout=20):
        """SIGTERM, as systemctl stop sends it; returns the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def kill(self):
        """SIGKILL to the whole process group: the service and its scans die at once."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def position(self):
        try:
            with open(self.state_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def settle_and_stop(self, name: bytes):
        """From the first start's position, logs one entry for `name`, waits
        for its scan to be settled and stops with SIGTERM; returns the exit
        status and the position then saved."""
        wait_for_position(self)
        self.log(message(name))
        wait_until(lambda: self.scans(finished_only=True), what=f"{name.decode()}'s scan")
        # The scan's own record of its end comes before the service has reaped
        # it; a stop in between stops a scan still running, and the entry stays
        # owed, to be scanned again at the next start.
        wait_settled(self, what=f"{name.decode()}'s entry to be settled")
        return self.terminate(), self.position()

    def scanned(self, name: bytes):
        """How many scans of user `name` have started, in every run."""
        return sum(1 for s in self.scans() if s.argv == user_scan(name))

    # The real journal

    def log(self, *messages: bytes):
        """Logs each message as smbd's entry."""
        for text in messages:
            self.journal.entry(text)

    def journal_entries(self, count=None):
        """Every entry in the journal files, as journalctl exports them; waits
        for at least `count` of them (journal-remote writes behind)."""
        def read():
            out = subprocess.run(["/usr/bin/journalctl", f"--directory={self.journal.dir}", "-o", "export"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout
            entries = export_entries(out)
            return entries if count is None or len(entries) >= count else None
        return wait_until(read, what=f"{count} entries in the journal")

    def __exit__(self, *exc):
        reports = [r for _, err in self.earlier_runs for r in sanitizer_reports(err)]
        super().__exit__(*exc)
        if reports:
            raise AssertionError("sanitizer report from an earlier run: " + repr(reports[:5]))


def stderr_lines(svc):
    return svc.stderr().split(b"\n")[:-1]


def saved_state(svc):
    """The state file's position (a cursor) and its pending lines."""
    lines = (svc.position() or b"").split(b"\n")
    return lines[0], [line for line in lines[1:] if line]


def wait_for_position(svc, what="the state file to hold a position", other_than=None):
    """Waits until the state file holds a position (the first start takes the
    newest entry as its position and writes it at once; an entry logged
    before that would be taken as the position, not scanned)."""
    def valid():
        # Not a FIFO, which would block the open, nor a symlink loop.
        if os.path.islink(svc.state_path) or not os.path.isfile(svc.state_path):
            return None
        content = svc.position()
        good = content and content != other_than and content.startswith(b"s=") and content.endswith(b"\n")
        return content if good else None
    return wait_until(valid, what=what)


def wait_settled(svc, what="every entry read to be settled"):
    """Waits until the saved position is the journal's newest entry: every
    entry before it has been read, and the scan it asked for, if any, has
    ended. Nothing those entries cause can change what a test checks after."""
    wait_until(lambda: svc.position() == svc.journal_entries()[-1][b"__CURSOR"] + b"\n", what=what)


def follower_args(cursor: bytes):
    return [b"-u", b"smbd", b"-o", b"export", b"--merge", b"_MACHINE_ID=" + MACHINE_ID, b"-n", b"all",
            b"--cursor=" + cursor, b"-f"]


class RestartTest(unittest.TestCase):
    def test_entries_logged_while_stopped_are_scanned_and_settled_ones_are_not(self):
        with PositionService() as svc:
            # An entry logged before the first start has taken its position
            # would be that position, not scanned.
            status, saved = svc.settle_and_stop(b"alice")
            self.assertEqual(status, 0)

            # Logged while quillmere is not running.
            svc.log(message(b"bob"), message(b"bob", path=b"/srv/share/y.txt"), b"smbd: no target here")
            svc.journal_entries(count=5)
            svc.restart()
            svc.wait_for_stdout(b"User find: bob", count=2)
            wait_until(lambda: svc.scanned(b"bob") == 1 and len(svc.scans(finished_only=True)) == 2,
                       what="bob's scan")
            # Whatever else the restart would scan has been scanned by now.
            wait_settled(svc)
            self.assertEqual(svc.scanned(b"alice"), 1, "alice was settled before the stop")
            self.assertEqual(svc.scanned(b"bob"), 1, "bob's two entries cost one scan")
            self.assertEqual(svc.journalctl_calls()[-1], follower_args(saved.rstrip(b"\n")))
            self.assertEqual(svc.stderr(), b"")

            # The clean stop writes where the second run got to: bob settled.
            self.assertEqual(svc.terminate(), 0)
            last = svc.journal_entries()[-1][b"__CURSOR"]
            self.assertEqual(svc.position(), last + b"\n")

    def test_scan_running_at_sigkill_is_run_again(self):
        with PositionService(docker_sleep=30) as svc:
            first = wait_for_position(svc, "the first start's position")
            svc.log(message(b"carol"))
            wait_until(lambda: svc.scans(), what="carol's scan to start")
            # The position moves on to carol's entry, and carol stays owed.
            cursor, pending = wait_until(lambda: saved_state(svc) if saved_state(svc)[1] else None,
                                         what="carol to be listed as pending")
            self.assertEqual(cursor, svc.journal_entries()[-1][b"__CURSOR"])
            self.assertEqual(pending, [b"pending 0 carol whole"])
            svc.kill()

            del svc.env["QUILLMERE_DOCKER_SLEEP"]
            svc.restart()
            wait_until(lambda: len(svc.scans(finished_only=True)) == 1, what="carol's second scan")
            self.assertEqual(svc.scanned(b"carol"), 2)
            self.assertEqual(svc.stderr(), b"")

    def test_failed_scan_is_run_again_after_a_restart(self):
        with PositionService(env={"QUILLMERE_DOCKER_STATUS": "1"}) as svc:
            first = wait_for_position(svc, "the first start's position")
            svc.log(message(b"dave"))
            # The first try and its retry a second later both fail.
            wait_until(lambda: len(svc.scans(finished_only=True)) >= 2, what="dave's scan and its retry")
            self.assertEqual(svc.terminate(), 0)
            cursor, pending = saved_state(svc)
            self.assertNotEqual(cursor + b"\n", first)
            self.assertEqual(len(pending), 1, "a failed scan settles nothing")
            self.assertRegex(pending[0], rb"^pending [1-9][0-9]* dave whole$")

            svc.env["QUILLMERE_DOCKER_STATUS"] = "0"
            tries = svc.scanned(b"dave")
            svc.restart()
            wait_until(lambda: svc.scanned(b"dave") == tries + 1, what="dave's scan after the restart")
            # Settled: the file is one cursor line again, at dave's entry or
            # after it. (An entry that names nothing, as the restart's "smbd
            # starting", moves the position only at the next wake-up.)
            wait_until(lambda: saved_state(svc)[1] == [], what="dave to be settled")
            cursors = [e[b"__CURSOR"] for e in svc.journal_entries()]
            self.assertIn(saved_state(svc)[0], cursors[cursors.index(cursor):])


class FirstStartTest(unittest.TestCase):
    def test_an_older_entry_is_not_taken_and_the_file_appears(self):
        with PositionService(start=False) as svc:
            svc.log(message(b"erin"))
            svc.start()
            saved = wait_for_position(svc, "the state file to appear")
            # It holds the newest entry when the service started: the
            # harness's "smbd starting", logged after erin's.
            entries = svc.journal_entries(count=2)
            self.assertEqual(entries[-1][b"MESSAGE"], b"smbd starting")
            self.assertEqual(saved, entries[-1][b"__CURSOR"] + b"\n")
            # The follower starts in the watcher thread, after the file.
            wait_until(lambda: len(svc.journalctl_calls()) == 2, what="the follower to start")
            self.assertEqual(svc.journalctl_calls(), [
                [b"-u", b"smbd", b"-o", b"export", b"--merge", b"_MACHINE_ID=" + MACHINE_ID, b"-n", b"1"],
                follower_args(entries[-1][b"__CURSOR"]),
            ])

            svc.log(message(b"frank"))
            wait_until(lambda: svc.scans(finished_only=True), what="frank's scan")
            wait_settled(svc)
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"frank")])
            self.assertNotIn(b"erin", svc.stdout())
            self.assertEqual(svc.stderr(), b"")

    def test_without_the_key_the_follower_is_the_short_one_byte_for_byte(self):
        # The FIFO stand-in itself also refuses any other arguments.
        with PositionService(journal="fifo", state_file=False) as svc:
            svc.send(b"Dec 22 02:10:24 host smbd_audit[3799]: " + message(b"gwen"))
            svc.wait_for_scans(1)
            self.assertEqual(svc.journalctl_calls(), [[b"-u", b"smbd", b"--since", b"now", b"-f", b"--all"]])
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"gwen")])
            self.assertFalse(os.path.exists(svc.state_path))
            self.assertEqual(svc.stderr(), b"")


def head_follower_args():
    return [b"-u", b"smbd", b"-o", b"export", b"--merge", b"_MACHINE_ID=" + MACHINE_ID, b"-n", b"all", b"-f"]


def prime_without_smbd(journal):
    """Makes the journal file hold one entry, of another unit: a journal in
    which smbd has logged nothing yet."""
    fields = [
        b"__REALTIME_TIMESTAMP=%d" % (time.time_ns() // 1000),
        b"_BOOT_ID=" + journal.boot_id.encode(),
        b"_MACHINE_ID=" + journal.machine_id.encode(),
        b"_SYSTEMD_UNIT=nmbd.service",
        b"MESSAGE=" + message(b"nobody"),
    ]
    journal.remote.stdin.write(b"\n".join(fields) + b"\n\n")
    journal.remote.stdin.flush()
    wait_until(lambda: os.path.exists(f"{journal.dir}/x.journal"), what="the journal file")


class HeadOfTheJournalTest(unittest.TestCase):
    def test_a_first_start_on_a_journal_without_smbd_entries_loses_no_change(self):
        with PositionService(docker_sleep=30, start=False) as svc:
            prime_without_smbd(svc.journal)
            svc.journal.prime = lambda: None
            svc.start()
            # The file is there before anything is logged, and says so.
            self.assertEqual(wait_until(svc.position, what="the state file"), b"from the head\n")
            wait_until(lambda: len(svc.journalctl_calls()) == 2, what="the follower to start")
            self.assertEqual(svc.journalctl_calls(), [
                [b"-u", b"smbd", b"-o", b"export", b"--merge", b"_MACHINE_ID=" + MACHINE_ID, b"-n", b"1"],
                head_follower_args(),
            ])
            # Killed before smbd has logged anything; the first change comes
            # while the service is down.
            svc.kill()
            svc.log(message(b"erin"))
            svc.journal_entries(count=2)

            svc.restart()
            wait_until(lambda: svc.scans(), what="erin's scan to start")
            self.assertEqual(svc.journalctl_calls()[2:], [head_follower_args()])
            # SIGKILL during that first scan: it is run again after the restart.
            svc.kill()
            del svc.env["QUILLMERE_DOCKER_SLEEP"]
            svc.restart()
            wait_until(lambda: svc.scanned(b"erin") == 2 and svc.scans(finished_only=True),
                       what="erin's scan after the second restart")
            erin = [e for e in svc.journal_entries() if e.get(b"MESSAGE") == message(b"erin")]
            wait_until(lambda: svc.position() == erin[0][b"__CURSOR"] + b"\n", what="erin's entry settled")
            self.assertEqual(svc.stderr(), b"")
            self.assertEqual([err for _, err in svc.earlier_runs], [b"", b""])


class FollowerDeathTest(unittest.TestCase):
    def test_the_follower_does_not_outlive_a_sigkilled_service(self):
        # journalctl 252 ends by itself once the pipe it writes to has no
        # reader; a follower that writes nothing, here the FIFO stand-in's
        # cat waiting for its first line, would not notice.
        with Service(journal="fifo") as svc:
            follower = wait_until(svc.follower, what="the follower")
            group = os.getpgid(follower)
            ended = os.pidfd_open(follower)
            try:
                # The service alone, as the OOM killer or kill -9 would: the
                # follower runs in a process group of its own.
                os.kill(svc.proc.pid, signal.SIGKILL)
                svc.proc.wait()
                outlived = not select.select([ended], [], [], 20)[0]
                if outlived:
                    os.killpg(group, signal.SIGKILL)
                self.assertFalse(outlived, "the follower outlived the service")
            finally:
                os.close(ended)


class StateFileGoneTest(unittest.TestCase):
    def test_a_state_file_deleted_or_replaced_while_running_is_written_again(self):
        # The stop's write is due though nothing has changed since the last
        # one: it finds the file gone or another in its place.
        def delete(path):
            os.unlink(path)

        def replace(path):
            with open(path + ".new", "wb") as f:
                f.write(b"garbage\n")
            os.rename(path + ".new", path)

        def cut_short(path):
            with open(path, "wb"):
                pass

        for change in (delete, replace, cut_short):
            with self.subTest(change.__name__), PositionService() as svc:
                # The first start's position: nothing is read after it.
                saved = wait_for_position(svc)
                change(svc.state_path)
                self.assertEqual(svc.terminate(), 0)
                self.assertEqual(svc.position(), saved)
                self.assertEqual(svc.stderr(), b"")


class UnwritableDirectoryTest(unittest.TestCase):
    def test_a_state_file_that_could_not_be_written_is_refused_at_start(self):
        cases = [("missing", None, b"No such file or directory")]
        if os.geteuid() == 0 and shutil.which("unshare"):
            # Read-only in a mount namespace of the service's own, as a
            # read-only file system or a ProtectSystem= unit would make it.
            cases.append(("read-only", ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                        'mount -o bind,ro "$0" "$0" && exec "$@"'], b"Read-only file system"))
        for name, wrapper, reason in cases:
            with self.subTest(name), PositionService(start=False, state_file=False) as svc:
                directory = os.path.join(svc.workdir, "state")
                if name != "missing":
                    os.mkdir(directory)
                    svc.wrapper = wrapper + [directory]
                with open(os.path.join(svc.workdir, "quillmere.config"), "ab") as f:
                    f.write(b"STATE_FILE=" + directory.encode() + b"/journal-position\n")
                svc.start()
                self.assertEqual(svc.wait_exit(), 1)
                self.assertEqual(svc.stderr(), b"Cannot start: the state file's directory is not writable: " +
                                 directory.encode() + b": " + reason + b"\n")
                self.assertEqual(svc.journalctl_calls(), [], "nothing was read")
                self.assertEqual(os.listdir(directory) if os.path.isdir(directory) else [], [])


    def test_a_directory_in_the_files_place_is_said_to_be_one(self):
        with PositionService(start=False) as svc:
            os.mkdir(svc.state_path)
            svc.start()
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"Cannot start: the state file is a directory, not a file: " +
                             svc.state_path.encode() + b": remove it, or set STATE_FILE to a file's path\n")
            self.assertEqual(svc.journalctl_calls(), [], "nothing was read")


class StopWithoutSavingTest(unittest.TestCase):
    def test_a_stop_that_could_not_save_an_owed_target_exits_non_zero_and_names_it(self):
        with PositionService(start=False, state_file=False) as svc:
            directory = os.path.join(svc.workdir, "state")
            os.mkdir(directory)
            with open(os.path.join(svc.workdir, "quillmere.config"), "ab") as f:
                f.write(b"STATE_FILE=" + directory.encode() + b"/journal-position\n")
            # kim's scans fail: she stays owed a scan.
            svc.script_docker("--path=kim exit 1")
            svc.start()
            wait_until(lambda: os.path.exists(os.path.join(directory, "journal-position")), what="the state file")
            svc.log(message(b"kim"))
            wait_until(lambda: b"Scan failed" in svc.stderr(), what="kim's failed scan")
            shutil.rmtree(directory)
            self.assertEqual(svc.terminate(), 75)
            self.assertIn(b"Stopped without saving the targets still owed a scan in the state file; scan them by "
                          b"hand: kim\n", svc.stderr())


class UnusableFileTest(unittest.TestCase):
    def test_one_line_then_the_journal_from_its_last_write_and_a_whole_scan_of_each_target_there(self):
        cursor = (b"s=0123456789abcdef0123456789abcdef;i=1;b=0123456789abcdef0123456789abcdef;"
                  b"m=1;t=1;x=1\n")
        no_position = b"no journal position in it"

        def symlink_loop(path):
            os.symlink(os.path.basename(path), path)

        def fifo(path):
            os.mkfifo(path)

        def write(content):
            def make(path):
                with open(path, "wb") as f:
                    f.write(content)
            return make

        cases = [
            ("empty", write(b""), no_position),
            ("garbage", write(b"garbage\n"), no_position),
            ("a cursor and a second line", write(cursor + cursor), no_position),
            ("a cursor with a shell word in it", write(cursor[:-1] + b"';reboot;'\n"), no_position),
            ("binary", write(bytes(range(256)) * 4), no_position),
            ("over 4 KiB", write(b"x" * 5000), no_position),
            ("a symlink to itself", symlink_loop, b"Too many levels of symbolic links"),
            ("a FIFO", fifo, b"not a regular file"),
        ]
        for name, make, why in cases:
            with self.subTest(name), PositionService(start=False) as svc:
                # ida's change was logged while the service was down, before the file's last change.
                svc.log(message(b"ida"))
                make(svc.state_path)
                unusable = svc.position() if os.path.isfile(svc.state_path) else None
                svc.start()
                wait_for_position(svc, other_than=unusable)
                svc.log(message(b"jack"))
                wait_until(lambda: len(svc.scans(finished_only=True)) == 2, what="ida's and jack's scans")
                # The file then holds a position again.
                wait_settled(svc, what="a position in the state file")
                lines = stderr_lines(svc)
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], re.escape(b"State file could not be used (" + why + b"), reading the "
                                                     b"journal from ") + rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"
                                 + re.escape(b" (its last write less 60 s): 1 target seen there gets a whole scan: "
                                             + svc.state_path.encode()) + b"$")
                self.assertEqual(lines[1], b"Journal gap: the state file could not be used at start; reconciling "
                                           b"with whole scans of 1 target")
                self.assertEqual(sorted(s.argv for s in svc.scans()), sorted([user_scan(b"ida"), user_scan(b"jack")]),
                                 "ida's change is scanned whole")

    def test_stale_temp_file_of_a_torn_write_is_not_read(self):
        with PositionService() as svc:
            saved = wait_for_position(svc)
            self.assertEqual(svc.terminate(), 0)
            svc.log(message(b"kate"), message(b"leo"))
            entries = svc.journal_entries(count=3)
            # A write torn by a crash: the temp file holds part of a newer
            # position (or a whole one) and was never renamed.
            for stale in (entries[-1][b"__CURSOR"][:40], entries[-1][b"__CURSOR"] + b"\n"):
                with self.subTest(stale=stale):
                    with open(svc.state_path + ".tmp", "wb") as f:
                        f.write(stale)
                    scans = len(svc.scans())
                    svc.restart()
                    wait_until(lambda: len(svc.scans(finished_only=True)) == scans + 2, what="kate's and leo's scans")
                    self.assertEqual(svc.journalctl_calls()[-1], follower_args(saved.rstrip(b"\n")))
                    # Both settled: the position moves to the newest entry,
                    # written over the stale temp file and renamed.
                    wait_until(lambda: svc.position() == svc.journal_entries()[-1][b"__CURSOR"] + b"\n",
                               what="the position to move")
                    self.assertEqual(svc.stderr(), b"")
                    self.assertEqual(svc.terminate(), 0)
                    self.assertFalse(os.path.exists(svc.state_path + ".tmp"))
                    # Back to the old position, for the second case.
                    with open(svc.state_path, "wb") as f:
                        f.write(saved)


class HostileMessageTest(unittest.TestCase):
    def test_the_export_reader_takes_the_targets_of_the_line_rules(self):
        # (message, the target of the line rule applied to it as one line)
        cases = [
            (message(b"mia\0evil"), b"mia"),
            (b"u|ip|pc|n\xffo\xc3(|op|ok|/p", b"n\xffo\xc3("),
            (b"u|ip|pc|\x1b[31mpia|op|ok|/p", b"\x1b[31mpia"),
            (message(b"quinn", path=b"/srv/share/" + b"p" * 1_000_000), b"quinn"),
            (message(b"ruth", path=b"/a\nu|ip|pc|mallory|op|ok|/b"), b"ruth"),
            (b"\0u|ip|pc|nobody|op|ok|/p", None),
            (b"u|ip|pc|", None),
            # Every byte but NUL, "|" among them, over and over: the fourth
            # field is one whole round, a newline included.
            (bytes(range(1, 256)) * 64, bytes(range(0x7d, 256)) + bytes(range(1, 0x7c))),
            (bytes(b for b in range(1, 256) if b != 0x7c) * 64, None),
            (b"u|ip|pc|sam\r|op|ok|/p", b"sam\r"),
            (b"u|ip|pc|tom", b"tom"),
        ]
        with PositionService() as svc:
            wait_for_position(svc)
            svc.log(*[text for text, _ in cases])
            expected = [target for _, target in cases if target is not None]
            wait_until(lambda: len(svc.scans(finished_only=True)) == len(expected), what="every target's scan")
            # The watcher announces in the journal's order: once the last
            # target is announced, every line before it has been.
            svc.wait_for_stdout(b"User find: " + expected[-1])
            wait_settled(svc)
            # A target may hold a newline: look for each whole line, in order.
            out, at = svc.stdout(), 0
            for target in expected:
                at = out.find(b"\nUser find: " + target + b"\n", at)
                self.assertGreaterEqual(at, 0, target[:40])
            self.assertEqual(out.count(b"\nUser find: "), len(expected))
            self.assertCountEqual([s.argv for s in svc.scans()], [user_scan(t) for t in expected])
            self.assertEqual(svc.stderr(), b"")
            self.assertIsNone(svc.proc.poll())


class VacuumedPositionTest(unittest.TestCase):
    def test_a_position_vacuumed_away_is_said_and_reading_goes_on(self):
        with PositionService() as svc:
            status, saved = svc.settle_and_stop(b"uma")
            self.assertEqual(status, 0)
            saved = saved.rstrip(b"\n")

            # Rotate as journald would: the file is archived under a rotated
            # file's name, a new one goes on, and the archive is vacuumed.
            journal = svc.journal
            journal.cleanup()
            archived = os.path.join(journal.dir, "x@%s-0000000000000001-0000000000000001.journal"
                                    % saved[2:34].decode())
            os.rename(os.path.join(journal.dir, "x.journal"), archived)
            journal.remote = subprocess.Popen(
                ["/lib/systemd/systemd-journal-remote", f"--output={journal.dir}/x.journal", "--split-mode=none",
                 "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            svc.log(message(b"vera"), message(b"walt"))
            wait_until(lambda: any(e.get(b"MESSAGE") == message(b"walt") for e in svc.journal_entries()),
                       what="the new file's entries")
            subprocess.run(["/usr/bin/journalctl", f"--directory={journal.dir}", "--vacuum-files=1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            self.assertFalse(os.path.exists(archived))

            svc.restart()
            # A loop turn's lines go out together at its end, so a scan it
            # started may be seen before them.
            wait_until(lambda: svc.scanned(b"vera") and svc.scanned(b"walt") and len(stderr_lines(svc)) >= 2,
                       what="vera's and walt's scans, and what the service said of the lost position")
            lines = stderr_lines(svc)
            self.assertEqual(lines[0], b"Journal position not found, reading on from the next entry there is; "
                             b"changes logged before it may be missed: " + saved)
            # vera, and walt if it was read by then (test_journal_gaps.py
            # shows the reconcile).
            self.assertEqual(len(lines), 2)
            self.assertTrue(lines[1].startswith(b"Journal gap: the saved journal position was not found; "
                                                b"reconciling with whole scans of "), lines[1])
            self.assertEqual(svc.scanned(b"uma"), 1)


# The soak replays a pre-built export stream through a FIFO. Through
# systemd-journal-remote, 10^6 entries alone take about 20 s to write here
# (5 x 10^4 a second, before journalctl reads them), and CI runs the suite
# three times. The recording journalctl shows the cursor the second run
# resumes from, which is checked against the state file.
SOAK_BOOT = b"0123456789abcdef0123456789abcdef"
SOAK_SEQNUM_ID = b"fedcba9876543210fedcba9876543210"


def soak_cursor(index: int) -> bytes:
    return b"s=%s;i=%x;b=%s;m=%x;t=%x;x=%016x" % (SOAK_SEQNUM_ID, index + 1, SOAK_BOOT, 1000 * index + 7,
                                               1_760_000_000_000_000 + index, index * 2654435761 % 2**64)


def soak_entry(index: int, target) -> bytes:
    text = message(target) if target is not None else b"smbd starting"
    return (b"__CURSOR=" + soak_cursor(index) + b"\n__REALTIME_TIMESTAMP=%d\n_SYSTEMD_UNIT=smbd.service\n"
            b"MESSAGE=" % (1_760_000_000_000_000 + index) + text + b"\n\n")


class SoakTest(unittest.TestCase):
    def test_every_targets_last_change_is_scanned_after_a_stop_and_restart(self):
        total, target_count = (100_000, 100) if SANITIZED else (1_000_000, 1000)
        targets = [b"user%04d" % i for i in range(target_count)]
        rng = random.Random(11)
        half = total // 2
        # Entry 0 is the saved position the first run starts at. The second
        # half names only half the targets, so the others' last change comes
        # before the stop.
        names = [None] + [targets[rng.randrange(target_count if i <= half else target_count // 2)]
                          for i in range(1, total + 1)]
        last_write = {}

        sent = [0]  # the highest entry written so far

        def send(svc, begin, end, chunk=20_000):
            for start in range(begin, end, chunk):
                stop = min(end, start + chunk)
                written_at = time.time_ns()
                svc.send_raw(b"".join(soak_entry(i, names[i]) for i in range(start, stop)))
                # A change happens when it is first logged; the replay after
                # the restart is the same entry again.
                for i in range(max(start, sent[0] + 1), stop):
                    last_write[names[i]] = written_at
                sent[0] = max(sent[0], stop - 1)

        def found(svc):
            return svc.stdout().count(b"\nUser find: ")

        with PositionService(journal="fifo", start=False) as svc:
            # The FIFO stand-in takes any arguments with this set.
            svc.env["QUILLMERE_JOURNAL_ARGV"] = os.path.join(svc.workdir, "last-journalctl-argv")
            with open(svc.state_path, "wb") as f:
                f.write(soak_cursor(0) + b"\n")
            began = time.monotonic()
            svc.start()
            send(svc, 0, half + 1)
            wait_until(lambda: found(svc) == half, timeout=300, interval=0.5, what="the first half")
            self.assertEqual(svc.terminate(), 0)
            first_run = time.monotonic() - began
            saved = svc.position()
            self.assertTrue(saved.endswith(b"\n"))
            saved, pending = saved_state(svc)
            # Every target whose scan had not succeeded by the stop is listed.
            self.assertTrue(all(line.startswith(b"pending 0 user") for line in pending), pending[:3])
            resume = [soak_cursor(i) for i in range(half + 1)].index(saved)
            self.assertGreater(resume, 0, "the position moved during the first run")

            svc.restart()
            # journalctl --cursor starts at the saved entry itself.
            send(svc, resume, total + 1)
            wait_until(lambda: found(svc) == total - resume, timeout=300, interval=0.5, what="the rest")
            wait_until(lambda: svc.scanned_after(last_write), timeout=300, interval=0.2,
                       what="a scan after each target's last change")
            elapsed = time.monotonic() - began
            # Only the followers: the stand-in refuses the look whether the journal reaches the cursor.
            self.assertEqual([call for call in svc.journalctl_calls() if b"-f" in call],
                             [follower_args(soak_cursor(0)), follower_args(saved)])
            svc.end_journal()
            self.assertEqual(svc.wait_exit(timeout=60), 75)
            self.assertEqual(svc.position(), soak_cursor(total) + b"\n")
            self.assertEqual(len(last_write), target_count)
            self.assertEqual([line for line in stderr_lines(svc) if not line.startswith(b"Journal stream ended: ")],
                             [])
            print(f"\nposition soak: {total} entries over {target_count} targets, stopped after {half} "
                  f"({first_run:.1f} s) and resumed at entry {resume}; {len(svc.scans())} scans, {elapsed:.1f} s",
                  flush=True)


if __name__ == "__main__":
    unittest.main()
