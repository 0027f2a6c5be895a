"""What quillmere makes of what the real occ says: scans that occ skipped or
cut short are not taken as done, and a stopped scan leaves Nextcloud usable.

The service runs the README's bare-metal line against a Nextcloud of the kit
(tests/nextcloud) with NEXTCLOUD_DATA_DIRECTORY set; the journal is the FIFO
stand-in, fed audit lines that name files written straight into the data
directory. What counts is Nextcloud's own file cache and its oc_file_locks.
"""

import os
import re
import subprocess
import sys
import time
import unittest

from harness import Service, audit, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nextcloud"))
from nextcloudkit import start_for_class  # noqa: E402


class ScanOutcomeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)
        cls.occ = f"sudo -u www-data php {cls.nc.occ_path}"

    def config(self, extra=b""):
        return (f"NEXTCLOUD_OCC_COMMAND={self.occ}\n"
                f"NEXTCLOUD_DATA_DIRECTORY={self.nc.data}\n").encode() + extra

    def service(self, extra=b""):
        return Service(self.config(extra), docker=False)

    def write(self, relative, text):
        """Writes DATA/alice/files/<relative> as www-data; returns the audit line that smbd would log."""
        path = os.path.join(self.nc.files_dir("alice"), relative)
        self.nc.as_web_user("sh", "-c", f"mkdir -p '{os.path.dirname(path)}' && printf '%s' '{text}' > '{path}'")
        return audit(b"alice", b"pwrite_send", path.encode())

    def wait_for_row(self, relative, timeout=30):
        return wait_until(lambda: self.nc.cache_row("alice", "files/" + relative), timeout,
                          f"files/{relative} in the file cache")

    def runs(self, svc):
        return [l for l in svc.stdout_lines() if l.startswith(b"Run command: ")]

    def test_each_scan_says_what_occ_said_and_how_it_ended(self):
        with self.service() as svc:
            svc.send(self.write("Said/s.txt", "said"))
            self.wait_for_row("Said/s.txt")
            wait_until(lambda: b"Scan done in " in svc.stdout(), 30, "the scan's result line")
            lines = svc.stdout_lines()
            self.assertIn(b"alice: Starting scan for user 1 out of 1 (alice)", lines)
            self.assertIn(b"alice: | Folders | Files | New | Updated | Removed | Errors | Elapsed time |", lines)
            done = [l for l in lines if l.startswith(b"Scan done in ")]
            self.assertEqual(len(done), 1, lines)
            self.assertRegex(done[0], rb"^Scan done in [0-9]+\.[0-9]{2} s: alice /alice/files/Said/s\.txt$")
            # On a failure, occ's own words (in the service's stdout) say what went wrong.
            self.assertEqual(svc.stderr(), b"No user added from configuration file\n"
                                           b"No groupfolder added from configuration file\n",
                             svc.stdout().decode(errors="replace"))

    def test_a_scan_whose_folder_is_gone_is_widened_at_once(self):
        self.write("Gone/inner/g.txt", "soon gone")
        self.nc.occ("files:scan", "--path=alice/files", check=True)
        self.assertIsNotNone(self.nc.cache_row("alice", "files/Gone/inner/g.txt"))
        # The folder goes before the scan of what was written in it starts.
        line = audit(b"alice", b"pwrite_send", os.path.join(self.nc.files_dir("alice"), "Gone/inner/g.txt").encode())
        self.nc.as_web_user("rm", "-r", os.path.join(self.nc.files_dir("alice"), "Gone"))
        with self.service() as svc:
            svc.send(line)
            wait_until(lambda: self.nc.cache_row("alice", "files/Gone") is None, 30, "the gone folder's rows to go")
            wait_until(lambda: b"Scan done in " in svc.stdout(), 30, "the widened scan's end")
            warnings = svc.stderr().split(b"\n")[2:-1]
            self.assertEqual(warnings[0], b"Scan failed (Path not found: /alice/files/Gone/inner/g.txt), "
                                          b"scanning alice /alice/files/Gone/inner (shallow) instead: alice")
            self.assertEqual(warnings[-1], b"Scan failed (Path not found: /alice/files/Gone), "
                                           b"scanning alice /alice/files (shallow) instead: alice")
            self.assertEqual(self.nc.tree_differences("alice"), [])

    def test_an_unknown_user_is_said_once_and_not_retried(self):
        with self.service() as svc:
            svc.send(audit(b"nosuchuser"))
            wait_until(lambda: b"Scan failed (Unknown user)" in svc.stderr(), 30, "the scan's result line")
            self.assertIn(b"Scan failed (Unknown user), not retried: Nextcloud has no such user, fix the name: "
                          b"nosuchuser\n", svc.stderr())
            # At the journal's end every target waiting for a retry runs once more: none does.
            svc.end_journal()
            self.assertEqual(svc.wait_exit(timeout=30), 75)
            self.assertEqual(len([l for l in self.runs(svc) if b"nosuchuser" in l]), 1)

    def test_a_change_made_while_a_scanner_lock_is_held_lands_once_it_is_gone(self):
        # The lock that a SIGKILLed scan of the file leaves behind, or a scan of it that runs.
        key = self.nc.plant_scanner_lock("alice", "files/Locked/a.txt")
        try:
            self.nc.as_web_user("mkdir", "-p", os.path.join(self.nc.files_dir("alice"), "Locked"))
            self.nc.occ("files:scan", "--path=alice/files", "--shallow", check=True)
            with self.service() as svc:
                svc.send(self.write("Locked/a.txt", "while locked"))
                wait_until(lambda: len(self.runs(svc)) >= 1, 30, "the first scan")
                wait_until(lambda: b"Another process is already scanning" in svc.stdout(), 30,
                           "occ to say that the folder is being scanned")
                self.assertIsNone(self.nc.cache_row("alice", "files/Locked/a.txt"))
                self.nc.remove_lock(key)
                self.wait_for_row("Locked/a.txt")
        finally:
            self.nc.remove_lock(key)

    def test_a_change_made_during_maintenance_mode_lands_once_it_ends(self):
        self.nc.maintenance(True)
        try:
            with self.service() as svc:
                svc.send(self.write("Maintained/m.txt", "in maintenance"))
                # The failure's own line, at err, says why; occ's lines at warning only add to it.
                wait_until(lambda: re.search(rb"^Scan failed \(maintenance mode\), retry in \d+ s: alice$",
                                             svc.stderr(), re.M), 30,
                           "the failure line to say that Nextcloud is in maintenance mode")
                self.assertIsNone(self.nc.cache_row("alice", "files/Maintained/m.txt"))
                self.nc.maintenance(False)
                self.wait_for_row("Maintained/m.txt")
        finally:
            self.nc.occ("maintenance:mode", "--off")

    def test_a_timed_out_scan_leaves_no_stale_lock(self):
        # A folder big enough that its scan is still running when the database is taken from it,
        # and small enough that a scan of it ends well within the timeout, on two busy cores too
        # (5 s was not: each retry was cut short in turn). The database is held for the timeout
        # and 14 s more, well within the 60 s that PHP's SQLite waits for a lock.
        big = os.path.join(self.nc.files_dir("alice"), "Big")
        self.nc.as_web_user("sh", "-c", f"mkdir -p {big} && cd {big} && for d in $(seq 1 8); do mkdir $d; "
                                        "for f in $(seq 1 100); do echo $f > $d/$f.txt; done; done")
        key = self.nc.scanner_lock_key("alice", "files/Big")
        # Big made: a recursive scan of it.
        line = audit(b"alice", b"mkdirat", big.encode())
        # Another writer, started and waiting before the scan, so that it takes SQLite's write
        # lock the moment the scan has its scanner lock, long before the scan could end.
        holder = subprocess.Popen(["runuser", "-u", "www-data", "--", "sqlite3", self.nc.db],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        holder.stdin.write(".timeout 60000\nselect 'ready';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline(), "ready\n")
        with self.service(b"SCAN_TIMEOUT_SECONDS=15\nSCAN_STOP_GRACE_SECONDS=120\n") as svc:
            svc.send(line)
            wait_until(lambda: self.nc.query("select 1 from oc_file_locks where key = ? and lock <> 0", (key,)),
                       30, "the scan to take its scanner lock")
            # The scan now waits for the writer, deaf to SIGTERM, as it would behind a long
            # transaction of Nextcloud's own.
            holder.stdin.write("begin exclusive;\nselect 'held';\n")
            holder.stdin.flush()
            try:
                self.assertEqual(holder.stdout.readline(), "held\n")
                wait_until(lambda: b"Scan timed out after 15 s, stopping it: alice" in svc.stderr(), 60,
                           "the timeout's SIGTERM")
                # Well past the 10 s after which SIGKILL used to come.
                time.sleep(14)
            finally:
                holder.stdin.write("rollback;\n")
                holder.stdin.close()
                holder.wait()
                holder.stdout.close()
            try:
                wait_until(lambda: len(self.runs(svc)) >= 2, 60, "the retry after the cut-short scan")
                wait_until(lambda: self.nc.cache_row("alice", "files/Big/8/100.txt"), 60, "the retry's work")
                wait_until(lambda: b"Scan done in " in svc.stdout(), 60, "the retry's end")
            except AssertionError as e:
                raise AssertionError(f"{e}\nstdout: {svc.stdout()[-3000:]!r}\nstderr: {svc.stderr()!r}") from None
            self.assertEqual(self.nc.query("select key, lock from oc_file_locks where key = ? and lock <> 0",
                                           (key,)), [])


if __name__ == "__main__":
    unittest.main()
