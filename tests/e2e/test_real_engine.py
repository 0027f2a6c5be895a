"""The genuine chain with a real Docker engine at its end:

smbclient -> smbd -> journald -> journalctl -> quillmere -> docker client
-> dockerd -> container -> occ (Symfony Console).

Run through `tests/e2e/run test_real_engine`, which gives it a private mount
namespace and skips it (status 77) where no dockerd can run. The container's
occ (tests/e2e/occ/occ) records each scan it runs: the command, its arguments
as the console parsed them, the uid, when it started, and the size and mtime
of every entry it visited.
"""

import json
import os
import pwd
import sys
import time
import unittest

from docker_engine import DockerEngine
from samba_chain import (EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO, QuillmereRun, SambaChain,
                         wait_until)

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
CONTAINER = "nextcloud"
CONFIG = b"NEXTCLOUD_CONTAINER_NAME=" + CONTAINER.encode() + b"\n"
# Big enough that smbd writes it in many chunks (SMB2 writes are at most 8 MiB).
BIG_UPLOAD = 64 * 1024 * 1024
WWW_DATA_UID = 33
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
        cls.chain = SambaChain(users=("alice",), log=log, smbd_env=SLOW_DISK)
        cls.chain.__enter__()
        cls.addClassCleanup(cls.chain.stop)
        log(f"journal: {cls.chain.mode}, smbd on 127.0.0.1:{cls.chain.port}")
        cls.engine = DockerEngine(log=log)
        cls.engine.__enter__()
        cls.addClassCleanup(cls.engine.stop)
        www = pwd.getpwnam("www-data")
        cls.records = os.path.join(cls.chain.tmp, "scan-records")
        os.mkdir(cls.records)
        os.chown(cls.records, www.pw_uid, www.pw_gid)
        cls.engine.start_nextcloud(CONTAINER, NEXTCLOUD_DATA, cls.records)
        cls.files = os.path.join(cls.chain.tmp, "client-files")
        os.mkdir(cls.files)
        with open(os.path.join(cls.files, "report.txt"), "w") as f:
            f.write("quarterly numbers\n")

    def quillmere(self, config=CONFIG):
        return QuillmereRun(BINARY, self.chain, config, "/usr/bin/docker", env={"DOCKER_HOST": self.engine.host})

    def scan_records(self):
        found = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    found.append(json.load(f))
        return sorted(found, key=lambda r: float(r["start"]))

    def wait_for_record(self, matches, what, timeout=30):
        return wait_until(lambda: next((r for r in self.scan_records() if matches(r)), None), timeout, what)

    @staticmethod
    def entry(record, path):
        return next((e for e in record["scanned"] if e["path"] == path), None)

    def put(self, share, local, remote):
        self.chain.smbclient(share, "alice", f"put {local} {remote}", cwd=self.files)

    def test_a_user_put_and_a_group_folder_put_reach_occ_as_www_data(self):
        with self.quillmere() as quillmere:
            self.put("nextcloud", "report.txt", "a-report.txt")
            record = self.wait_for_record(lambda r: self.entry(r, "alice/files/a-report.txt"),
                                          "occ to scan alice's new file")
            self.assertEqual(record["typed"], "files:scan")
            self.assertEqual(record["command"], "files:scan")
            self.assertEqual(record["options"], {"path": "alice", "shallow": False, "all": False})
            self.assertEqual(record["arguments"]["user_id"], [])
            self.assertEqual(record["uid"], WWW_DATA_UID)

            self.put("projects", "report.txt", "g-report.txt")
            folder_file = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}/files/g-report.txt"
            record = self.wait_for_record(lambda r: self.entry(r, folder_file), "occ to scan the group folder")
            # quillmere says groupfolder:scan; Symfony resolves the abbreviation.
            self.assertEqual(record["typed"], "groupfolder:scan")
            self.assertEqual(record["command"], "groupfolders:scan")
            self.assertEqual(record["arguments"]["folder_id"], EXAMPLE_GROUPFOLDER_ID)
            self.assertEqual(record["options"], {"path": None, "shallow": False, "all": False})
            self.assertEqual(record["uid"], WWW_DATA_UID)
            self.assertNotIn("Error", quillmere.stderr())

    def test_php_occ_runs_from_the_working_directory(self):
        config = CONFIG + b"NEXTCLOUD_OCC_COMMAND=docker exec --user www-data %1% php occ\n"
        with self.quillmere(config) as quillmere:
            self.put("nextcloud", "report.txt", "php-report.txt")
            record = self.wait_for_record(lambda r: self.entry(r, "alice/files/php-report.txt"),
                                          "php occ to scan alice's file")
            self.assertEqual((record["command"], record["uid"]), ("files:scan", WWW_DATA_UID))
            self.assertIn("Run command: docker exec --user www-data nextcloud php occ files:scan --path='alice'",
                          quillmere.stdout_lines())

    def test_a_scan_after_each_change_sees_the_final_file(self):
        big = os.path.join(self.files, "big.bin")
        with open(big, "wb") as f:
            for _ in range(BIG_UPLOAD // (1 << 20)):
                f.write(os.urandom(1 << 20))
        on_disk = f"{NEXTCLOUD_DATA}/alice/files/big.bin"
        with self.quillmere() as quillmere:
            for round_ in ("new file", "overwrite"):
                with self.subTest(round_):
                    lines_before = len(self.chain.audit_lines())
                    started = time.time()
                    self.put("nextcloud", "big.bin", "big.bin")
                    done = time.time()
                    final = os.stat(on_disk)
                    final_mtime = f"{final.st_mtime_ns // 10**9}.{final.st_mtime_ns % 10**9:09d}"
                    self.assertEqual(final.st_size, BIG_UPLOAD)

                    def saw_final(record):
                        entry = self.entry(record, "alice/files/big.bin")
                        return float(record["start"]) > done and entry is not None and \
                            entry["size"] == final.st_size and entry["mtime"] == final_mtime
                    try:
                        self.wait_for_record(saw_final, "a scan that started after the upload and saw the final "
                                             "file", timeout=20)
                    finally:
                        ops = [line.split("|")[4] for line in self.chain.audit_lines()[lines_before:]
                               if "big.bin" in line]
                        seen = [(round(float(r["start"]) - done, 3), self.entry(r, "alice/files/big.bin"))
                                for r in self.scan_records() if float(r["start"]) > started]
                        log(f"{round_}: upload took {done - started:.2f} s; final size {final.st_size}, "
                            f"mtime {final_mtime}; audited: {ops[:2]}...{ops[-5:]} ({len(ops)} lines); "
                            f"scans (start after upload end, s; entry): {seen}")

    def test_scoped_scans_visit_only_the_folder_they_name(self):
        config = CONFIG + b"NEXTCLOUD_DATA_DIRECTORY=" + NEXTCLOUD_DATA.encode() + b"\n"
        with self.quillmere(config):
            self.chain.smbclient("nextcloud", "alice", "mkdir Scoped; mkdir Scoped/Inner", cwd=self.files)
            self.wait_for_record(lambda r: self.entry(r, "alice/files/Scoped/Inner"), "the new folders' scan")
            self.put("nextcloud", "report.txt", "Scoped/Inner/s.txt")
            record = self.wait_for_record(lambda r: self.entry(r, "alice/files/Scoped/Inner/s.txt"),
                                          "a scan of the folder that holds the new file")
            # smbclient also opens the folder itself, whose parent is Scoped.
            scanned = record["options"]["path"]
            self.assertIn(scanned, ("/alice/files/Scoped/Inner", "/alice/files/Scoped"))
            inside = scanned.strip("/")
            self.assertTrue(all(e["path"] == inside or e["path"].startswith(inside + "/")
                                for e in record["scanned"]), record["scanned"])
            if record["options"]["shallow"]:
                self.assertEqual(scanned, "/alice/files/Scoped/Inner")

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
                    return runs and quillmere.stderr().count("is not running") == len(runs)
                # Only then may the container run again: a line read later
                # would start a scan of its own and hide a missing retry.
                wait_until(lambda: every_line_read() and every_scan_failed(), 30,
                           "every line of the put to be read and every scan it started to fail")
                time.sleep(1)
                self.assertTrue(every_line_read(), "no line of the put came late")
            finally:
                self.engine.docker("start", CONTAINER)
            restarted = time.time()
            self.wait_for_record(lambda r: float(r["start"]) > restarted and
                                 self.entry(r, "alice/files/while-stopped.txt"),
                                 "the retried scan once the container runs", timeout=20)


if __name__ == "__main__":
    unittest.main()
