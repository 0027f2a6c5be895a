"""The genuine chain with a real Docker engine and the real Nextcloud at its end:

smbclient -> smbd -> journald -> journalctl -> quillmere -> docker client
-> dockerd -> container -> occ of the kit's Nextcloud 32 (tests/nextcloud).

Run through `tests/e2e/run test_real_engine`, which gives it a private mount
namespace and skips it (status 77) where no dockerd can run. The instance is
set up on the host, at /var/www/html as in the official image, and
bind-mounted into the container at the same paths; quillmere runs the
default line, `docker exec --user www-data nextcloud /var/www/html/occ`.
What counts is Nextcloud's own file cache.
"""

import os
import signal
import sys
import time
import unittest

from docker_engine import DockerEngine
from samba_chain import (EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO, QuillmereRun, SambaChain,
                         wait_until)

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
CONTAINER = "nextcloud"
CONFIG = b"NEXTCLOUD_CONTAINER_NAME=" + CONTAINER.encode() + b"\n"
# The official image's server, where the default NEXTCLOUD_OCC_COMMAND finds occ.
SERVER = "/var/www/html"
GROUPFOLDER = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
# Big enough that smbd writes it in many chunks (SMB2 writes are at most 8 MiB).
BIG_UPLOAD = 64 * 1024 * 1024
# smbd writes through a shim that makes each large write wait, as on a busy
# disk (tests/faults/slowwrite.cpp): a 64 MiB upload then takes seconds, and a
# scan that starts when a write is merely queued sees the file unfinished.
SLOW_WRITE_SHIM = os.environ.get("QUILLMERE_SLOW_WRITE_SHIM",
                                 os.path.join(REPO, "build", "tests", "libslowwrite.so"))
SLOW_DISK = {"LD_PRELOAD": os.path.abspath(SLOW_WRITE_SHIM), "QUILLMERE_SLOW_WRITE_BYTES": str(1 << 20),
             "QUILLMERE_SLOW_WRITE_MS": "1000"}


def log(text):
    print(text, file=sys.stderr, flush=True)


class RealEngineChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chain = SambaChain(users=("alice",), log=log, smbd_env=SLOW_DISK, nextcloud=True,
                               nextcloud_server=SERVER)
        cls.chain.__enter__()
        cls.addClassCleanup(cls.chain.stop)
        log(f"journal: {cls.chain.mode}, smbd on 127.0.0.1:{cls.chain.port}")
        cls.nc = cls.chain.nextcloud
        # The official image's occ is executable; the kit's is not.
        os.chmod(cls.nc.occ_path, 0o755)
        cls.engine = DockerEngine(log=log)
        cls.engine.__enter__()
        cls.addClassCleanup(cls.engine.stop)
        cls.engine.start_nextcloud(CONTAINER, cls.nc)
        cls.files = os.path.join(cls.chain.tmp, "client-files")
        os.mkdir(cls.files)
        with open(os.path.join(cls.files, "report.txt"), "w") as f:
            f.write("quarterly numbers\n")

    def quillmere(self, config=CONFIG):
        return QuillmereRun(BINARY, self.chain, config, "/usr/bin/docker", env={"DOCKER_HOST": self.engine.host})

    def put(self, share, local, remote):
        self.chain.smbclient(share, "alice", f"put {local} {remote}", cwd=self.files)

    def wait_for_row(self, target, path, what, matches=lambda row: True, timeout=30):
        return wait_until(lambda: (lambda row: row if row and matches(row) else None)(self.nc.cache_row(target, path)),
                          timeout, what)

    def test_a_user_put_and_a_group_folder_put_land_in_the_file_cache(self):
        with self.quillmere() as quillmere:
            self.put("nextcloud", "report.txt", "a-report.txt")
            row = self.wait_for_row("alice", "files/a-report.txt", "alice's new file in the file cache")
            self.assertEqual(row["size"], os.path.getsize(os.path.join(self.files, "report.txt")))
            self.assertIn("Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan "
                          "--path='alice'", quillmere.stdout_lines())

            self.put("projects", "report.txt", "g-report.txt")
            self.wait_for_row(GROUPFOLDER, "files/g-report.txt", "the group folder's new file in the file cache")
            wait_until(lambda: "Run command: docker exec --user www-data nextcloud /var/www/html/occ "
                               "groupfolder:scan -- '1'" in quillmere.stdout_lines(), 30, "the group folder's scan")
            self.assertEqual(self.nc.tree_differences(GROUPFOLDER), [])

    def test_php_occ_runs_from_the_working_directory(self):
        config = CONFIG + b"NEXTCLOUD_OCC_COMMAND=docker exec --user www-data %1% php occ\n"
        with self.quillmere(config) as quillmere:
            self.put("nextcloud", "report.txt", "php-report.txt")
            self.wait_for_row("alice", "files/php-report.txt", "php occ to record alice's file")
            self.assertIn("Run command: docker exec --user www-data nextcloud php occ files:scan --path='alice'",
                          quillmere.stdout_lines())

    def test_a_scan_after_each_change_records_the_final_file(self):
        big = os.path.join(self.files, "big.bin")
        with open(big, "wb") as f:
            for _ in range(BIG_UPLOAD // (1 << 20)):
                f.write(os.urandom(1 << 20))
        on_disk = f"{NEXTCLOUD_DATA}/alice/files/big.bin"
        with self.quillmere():
            for round_ in ("new file", "overwrite"):
                with self.subTest(round_):
                    lines_before = len(self.chain.audit_lines())
                    started = time.time()
                    self.put("nextcloud", "big.bin", "big.bin")
                    done = time.time()
                    final = os.stat(on_disk)
                    self.assertEqual(final.st_size, BIG_UPLOAD)
                    try:
                        self.wait_for_row("alice", "files/big.bin", "the final file in the file cache",
                                          lambda row: (row["size"], row["mtime"]) ==
                                          (final.st_size, int(final.st_mtime)), timeout=20)
                    finally:
                        ops = [line.split("|")[4] for line in self.chain.audit_lines()[lines_before:]
                               if "big.bin" in line]
                        log(f"{round_}: upload took {done - started:.2f} s; final size {final.st_size}, "
                            f"mtime {int(final.st_mtime)}; audited: {ops[:2]}...{ops[-5:]} ({len(ops)} lines); "
                            f"cached: {self.nc.cache_row('alice', 'files/big.bin')}")

    def test_a_scoped_scan_records_its_folder_and_nothing_beyond(self):
        config = CONFIG + b"NEXTCLOUD_DATA_DIRECTORY=" + NEXTCLOUD_DATA.encode() + b"\n"
        inner = os.path.join(self.nc.files_dir("alice"), "Scoped", "Inner")
        self.nc.as_web_user("mkdir", "-p", inner)
        self.nc.occ("files:scan", "--path=alice/files/Scoped", check=True)
        # Put there behind Nextcloud's back: only a scan that goes beyond the changed folder records it.
        elsewhere = os.path.join(self.nc.files_dir("alice"), "Elsewhere")
        self.nc.as_web_user("sh", "-c", f"mkdir -p {elsewhere} && echo unseen > {elsewhere}/unseen.txt")
        try:
            with self.quillmere(config) as quillmere:
                self.put("nextcloud", "report.txt", "Scoped/Inner/s.txt")
                self.wait_for_row("alice", "files/Scoped/Inner/s.txt", "the new file in the file cache")
                runs = [l for l in quillmere.stdout_lines() if l.startswith("Run command: ")]
                self.assertTrue(all("--path='/alice/files" in l for l in runs), runs)
                self.assertIsNone(self.nc.cache_row("alice", "files/Elsewhere/unseen.txt"))
        finally:
            self.nc.as_web_user("rm", "-r", elsewhere)

    def occ_scans_in_the_container(self):
        top = self.engine.docker("top", CONTAINER, "-eo", "pid,args", check=False).stdout.decode(errors="replace")
        return [line for line in top.splitlines() if "files:scan" in line]

    # docker exec passes no signal on: stopped during a scan, quillmere must
    # stop occ in the container itself, or occ goes on holding its scanner
    # lock and the next start's scan of the same path is skipped.
    def test_a_stop_during_a_scan_leaves_no_occ_in_the_container(self):
        many = os.path.join(self.nc.files_dir("alice"), "Many")
        # Enough files that a whole scan of alice runs for seconds.
        self.nc.as_web_user("sh", "-c", f"mkdir -p {many} && cd {many} && "
                            "i=0; while [ $i -lt 8000 ]; do : > f$i; i=$((i+1)); done")
        try:
            with self.quillmere() as quillmere:
                self.put("nextcloud", "report.txt", "before-stop.txt")
                # Once occ says so, it holds the lock and handles SIGTERM.
                wait_until(lambda: any(line.startswith("alice: Starting scan for user")
                                       for line in quillmere.stdout_lines()), 30, "occ's scan to start")
                self.assertTrue(self.occ_scans_in_the_container())
                quillmere.service.proc.send_signal(signal.SIGTERM)
                quillmere.service.proc.wait(timeout=60)
                left = self.occ_scans_in_the_container()
                out = quillmere.stdout_lines()
                self.assertEqual(left, [], "occ still scans in the container after the stop:\n" + "\n".join(out))
                self.assertIn("alice: Interrupted by user", out)
            with self.quillmere() as quillmere:
                self.put("nextcloud", "report.txt", "after-restart.txt")
                self.wait_for_row("alice", "files/after-restart.txt", "the scan after the restart", timeout=60)
                said = quillmere.stderr() + "\n".join(quillmere.stdout_lines())
                self.assertNotIn("Another process is already scanning", said)
        finally:
            # The last quillmere's stop may have cut a further scan short: its
            # occ ends in the container a moment after quillmere has, and holds
            # its scanner locks until then.
            wait_until(lambda: not self.occ_scans_in_the_container(), 60, "the container's scans to end")
            self.nc.as_web_user("rm", "-r", many)
            self.nc.occ("files:scan", "--path=alice/files", check=True)

    # A failed scan is retried, 1 s later and then at growing intervals, so
    # the change is scanned once the container runs again.
    def test_a_change_while_the_container_is_stopped_is_scanned_once_it_runs(self):
        with self.quillmere() as quillmere:
            self.engine.docker("stop", "--time=1", CONTAINER)
            try:
                stopped = self.engine.docker("exec", "--user", "www-data", CONTAINER, "/var/www/html/occ",
                                             "files:scan", "--path=alice", check=False)
                self.assertEqual(stopped.returncode, 1, stopped.stderr)
                before = len(self.chain.audit_lines())
                self.put("nextcloud", "report.txt", "while-stopped.txt")

                def every_line_read():
                    lines = self.chain.audit_lines()[before:]
                    finds = [line for line in quillmere.stdout_lines() if line.startswith("User find: ")]
                    return any(line.split("|")[4:5] == ["fntimes"] for line in lines) and len(finds) == len(lines)

                def every_scan_failed():
                    runs = [line for line in quillmere.stdout_lines() if line.startswith("Run command: ")]
                    said = quillmere.stderr() + "\n".join(quillmere.stdout_lines())
                    return runs and said.count("is not running") == len(runs)
                # Only then may the container run again: a line read later
                # would start a scan of its own and hide a missing retry.
                wait_until(lambda: every_line_read() and every_scan_failed(), 30,
                           "every line of the put to be read and every scan it started to fail")
                time.sleep(1)
                self.assertTrue(every_line_read(), "no line of the put came late")
                self.assertIsNone(self.nc.cache_row("alice", "files/while-stopped.txt"))
            finally:
                self.engine.docker("start", CONTAINER)
            self.wait_for_row("alice", "files/while-stopped.txt", "the retried scan's row once the container runs",
                              timeout=20)


if __name__ == "__main__":
    unittest.main()
