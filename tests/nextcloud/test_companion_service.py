"""quillmere with NEXTCLOUD_COMPANION_APP=yes, driving the companion app on the kit's real
Nextcloud: journal lines in (from a FIFO journal), the file cache judged. Renames keep their
file ids, a burst over three targets costs one PHP start-up, a worker that dies in the middle of
a request loses nothing, and an app that is not installed brings one error line and plain
scans."""

import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import companionapp  # noqa: E402
from harness import Service, audit, wait_until  # noqa: E402
from nextcloudkit import start_for_class  # noqa: E402

TARGETS = ("alice", "bob", "__groupfolders/1")


class CompanionServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)
        companionapp.install(cls.nc)
        # Every start of occ, counted: the one thing the service can't tell us itself.
        cls.starts = os.path.join(cls.nc.root, "occ-starts")
        cls.occ = os.path.join(cls.nc.root, "occ")
        with open(cls.occ, "w") as f:
            f.write("#!/bin/sh\n"
                    f"echo \"$*\" >> '{cls.starts}'\n"
                    # The first start of a worker is killed once it has read its first request,
                    # while the marker file exists: a worker that dies in the middle of one.
                    f"if [ \"$1\" = quillmere:apply ] && [ -e '{cls.nc.root}/die' ]; then\n"
                    f"  rm '{cls.nc.root}/die'; head -n 1 > '{cls.nc.root}/died-with'; kill -9 $$\n"
                    "fi\n"
                    # While 'stop' exists, the next worker stops itself once it has read its
                    # first request, as a SIGSTOP would leave it: a hung worker.
                    f"if [ \"$1\" = quillmere:apply ] && [ -e '{cls.nc.root}/stop' ]; then\n"
                    f"  rm '{cls.nc.root}/stop'; head -n 1 > '{cls.nc.root}/stopped-with'; kill -STOP $$\n"
                    "fi\n"
                    # While 'glue' exists, a worker prints a warning without a newline first, so
                    # that its first answer is glued to it.
                    f"if [ \"$1\" = quillmere:apply ] && [ -e '{cls.nc.root}/glue' ]; then\n"
                    "  printf 'PHP Warning:  Undefined variable $x in Apply.php on line 1'\n"
                    "fi\n"
                    f"exec {shutil.which('runuser')} -u www-data -- php '{cls.nc.occ_path}' \"$@\"\n")
        os.chmod(cls.occ, 0o755)

    def service(self, extra=""):
        config = (f"NEXTCLOUD_OCC_COMMAND={self.occ}\n" + extra +
                  f"NEXTCLOUD_DATA_DIRECTORY={self.nc.data}\n"
                  "NEXTCLOUD_COMPANION_APP=yes\n"
                  "NEXTCLOUD_USERS=alice,bob\nNEXTCLOUD_GROUPFOLDER_IDS=1\n").encode()
        return Service(config=config, docker=False)

    def starts_of(self, command):
        if not os.path.exists(self.starts):
            return 0
        with open(self.starts) as f:
            return sum(line.split(" ")[0] == command for line in f.read().splitlines())

    def sh(self, target, script):
        self.nc.as_web_user("sh", "-euc", f"cd '{self.nc.files_dir(target)}' && {script}")

    def disk(self, target, path):
        return os.path.join(self.nc.files_dir(target), path).encode()

    def line(self, target, op, *paths):
        return audit(target.encode(), op.encode(), b"|".join(self.disk(target, p) for p in paths))

    def fileid(self, target, path):
        row = self.nc.cache_row(target, "files/" + path)
        return row and row["fileid"]

    def wait_for_cache(self, target, svc=None):
        try:
            wait_until(lambda: self.nc.tree_differences(target) == [], timeout=60,
                       what=f"{target}'s file cache to match the disk")
        except AssertionError as e:
            if svc is None:
                raise
            raise AssertionError(f"{e}: {self.nc.tree_differences(target)}\nstdout:\n"
                                 f"{svc.stdout()[-4000:].decode(errors='replace')}\nstderr:\n"
                                 f"{svc.stderr()[-4000:].decode(errors='replace')}") from None

    def wait_for_every_answer(self, svc):
        """Waits until every request sent to the app has been answered: the worker is idle then,
        so that the service's stop does not kill it half-way through one (which would leave
        Nextcloud's locks behind, as for any occ killed)."""
        def answered():
            lines = svc.stdout_lines()
            sent = sum(line.startswith(b"Send to quillmere:apply: ") for line in lines)
            lost = svc.stderr().count(b"before its answer, to scan again") + svc.stderr().count(b", scanning without it: ")
            # A request held back for a move whose line may be on its way is
            # answered too; its retry is a request of its own.
            held_back = sum(line.startswith(b"Scan held back (") for line in lines)
            # So is one the app answered "failed" (a retry may help, as after
            # occ's "Exception during scan"): its retry is a request of its
            # own. A plain scan's failure counts
            # too, which at worst ends the wait early; the stop then gives
            # the worker its grace, so no lock is left behind.
            failed = sum(line.startswith(b"Scan failed (") and b"), retry in " in line
                         for line in svc.stderr().split(b"\n"))
            done = sum(line.startswith(b"Scan done by quillmere:apply") for line in lines)
            return sent <= lost + held_back + failed + done
        wait_until(answered, timeout=60, what="an answer to every request")

    def tearDown(self):
        # No lock left behind in Nextcloud by the worker.
        self.assertEqual(self.nc.file_locks(), [])

    def test_a_burst_of_renames_over_three_targets_keeps_every_id_with_one_php_start_up(self):
        for target in TARGETS:
            self.sh(target, "mkdir -p burst && for i in $(seq 1 30); do echo $i > burst/f$i; done")
            self.nc.occ("files:scan", "--all", check=True)
        ids = {(t, i): self.fileid(t, f"burst/f{i}") for t in TARGETS for i in range(1, 31)}
        before = self.starts_of("quillmere:apply") + self.starts_of("files:scan") + self.starts_of("groupfolder:scan")
        with self.service() as svc:
            lines = []
            for target in TARGETS:
                self.sh(target, "for i in $(seq 1 30); do mv burst/f$i burst/g$i; done")
                lines += [self.line(target, "renameat", f"burst/f{i}", f"burst/g{i}") for i in range(1, 31)]
            svc.send(*lines)
            for target in TARGETS:
                self.wait_for_cache(target)
            self.wait_for_every_answer(svc)
        for (target, i), fileid in ids.items():
            self.assertEqual(self.fileid(target, f"burst/g{i}"), fileid, f"{target} g{i}")
        after = self.starts_of("quillmere:apply") + self.starts_of("files:scan") + self.starts_of("groupfolder:scan")
        self.assertLessEqual(after - before, 2, "PHP start-ups for the burst")

    def test_deletes_creates_and_writes_land_as_without_the_app(self):
        self.sh("alice", "mkdir -p plain/old && echo a > plain/old/a && echo b > plain/b")
        self.nc.occ("files:scan", "alice", check=True)
        with self.service() as svc:
            self.sh("alice", "rm -r plain/old && mkdir -p plain/new/deeper && echo c > plain/new/deeper/c"
                             " && echo longer > plain/b")
            svc.send(self.line("alice", "unlinkat", "plain/old/a"), self.line("alice", "unlinkat", "plain/old"),
                     self.line("alice", "mkdirat", "plain/new"), self.line("alice", "mkdirat", "plain/new/deeper"),
                     self.line("alice", "openat", "plain/new/deeper/c"), self.line("alice", "pwrite_send", "plain/b"))
            self.wait_for_cache("alice")
            self.wait_for_every_answer(svc)

    def test_a_worker_that_dies_in_the_middle_of_a_request_has_it_retried_and_loses_nothing(self):
        self.sh("bob", "mkdir -p crash && echo x > crash/x")
        self.nc.occ("files:scan", "bob", check=True)
        fileid = self.fileid("bob", "crash/x")
        with open(os.path.join(self.nc.root, "die"), "w"):
            pass
        with self.service() as svc:
            self.sh("bob", "mv crash/x crash/y")
            svc.send(self.line("bob", "renameat", "crash/x", "crash/y"))
            self.wait_for_cache("bob")
            self.wait_for_every_answer(svc)
            self.assertIn(b"before its answer, to scan again: bob", svc.stderr())
        with open(os.path.join(self.nc.root, "died-with")) as f:
            self.assertIn('"from":"crash/x"', f.read(), "the worker died holding the rename")
        self.assertEqual(self.fileid("bob", "crash/y"), fileid)

    def marker(self, name):
        path = os.path.join(self.nc.root, name)
        with open(path, "w"):
            pass
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))

    def test_a_group_folder_written_with_a_leading_zero_is_scanned_and_holds_up_nobody(self):
        self.sh("__groupfolders/1", "echo z > zero.txt")
        self.sh("alice", "echo a > after-zero.txt")
        with self.service() as svc:
            svc.send(audit(b"__groupfolders/01", b"openat", self.disk("__groupfolders/1", "zero.txt")))
            svc.send(self.line("alice", "openat", "after-zero.txt"))
            self.wait_for_cache("alice", svc)
            self.wait_for_cache("__groupfolders/1", svc)
            self.wait_for_every_answer(svc)
            self.assertIn(b'"groupfolder":"01"', svc.stdout())

    def test_an_answer_glued_to_a_warning_is_read(self):
        self.sh("alice", "mkdir -p glued && echo g > glued/a")
        self.nc.occ("files:scan", "alice", check=True)
        fileid = self.fileid("alice", "glued/a")
        self.marker("glue")
        with self.service() as svc:
            self.sh("alice", "mv glued/a glued/b")
            svc.send(self.line("alice", "renameat", "glued/a", "glued/b"))
            self.wait_for_cache("alice")
            self.wait_for_every_answer(svc)
            self.assertIn(b"quillmere:apply: PHP Warning:  Undefined variable", svc.stdout())
            self.assertIn(b"Scan done by quillmere:apply (renames applied 1", svc.stdout())
        self.assertEqual(self.fileid("alice", "glued/b"), fileid)

    def test_a_hung_worker_holds_up_no_other_target_and_its_request_is_scanned_without_it(self):
        self.marker("stop")
        with self.service("COMPANION_TIMEOUT_SECONDS=20\n") as svc:
            self.sh("bob", "echo h > hung.txt")
            svc.send(self.line("bob", "openat", "hung.txt"))
            wait_until(lambda: os.path.exists(os.path.join(self.nc.root, "stopped-with")), timeout=60,
                       what="the worker to stop holding bob's request")
            self.sh("alice", "echo w > while-hung.txt")
            svc.send(self.line("alice", "openat", "while-hung.txt"))
            self.wait_for_cache("alice")
            self.wait_for_cache("bob")
            wait_until(lambda: b"quillmere:apply gave no answer within 20 s, replaced, scanning without it: bob"
                       in svc.stderr(), timeout=60, what="the hung worker's request to be scanned without it")
            self.sh("alice", "echo n > next.txt")
            svc.send(self.line("alice", "openat", "next.txt"))
            self.wait_for_cache("alice")
            self.wait_for_every_answer(svc)
        with open(os.path.join(self.nc.root, "stopped-with")) as f:
            self.assertIn('"user":"bob"', f.read())

    def test_without_the_app_one_error_line_and_plain_scans(self):
        # occ says the same of both; the line says which is true.
        self.nc.occ("app:disable", "quillmere", check=True)
        self.addCleanup(self.nc.occ, "app:enable", "quillmere", check=True)
        self.sh("alice", "mkdir -p missing && echo a > missing/a")
        self.nc.occ("files:scan", "alice", check=True)
        with self.service() as svc:
            self.sh("alice", "mv missing/a missing/b && echo c > missing/c")
            svc.send(self.line("alice", "renameat", "missing/a", "missing/b"))
            self.wait_for_cache("alice")
            self.sh("alice", "echo d > missing/d")
            svc.send(self.line("alice", "openat", "missing/d"))
            self.wait_for_cache("alice")
            errors = [line for line in svc.stderr().splitlines() if b"companion app is" in line]
            self.assertEqual(len(errors), 1, svc.stderr())
            self.assertTrue(errors[0].startswith(b"The companion app is disabled in Nextcloud ("), errors[0])
            self.assertIn(b'There are no commands defined in the "quillmere" namespace', errors[0])
        # Its folder gone: not installed.
        app = os.path.join(self.nc.server, "apps", "quillmere")
        if os.path.isdir(app):
            os.rename(app, app + ".away")
            self.addCleanup(os.rename, app + ".away", app)
            with self.service() as svc:
                self.sh("alice", "echo e > missing/e")
                svc.send(self.line("alice", "openat", "missing/e"))
                self.wait_for_cache("alice")
                errors = [line for line in svc.stderr().splitlines() if b"companion app is" in line]
                self.assertEqual(len(errors), 1, svc.stderr())
                self.assertTrue(errors[0].startswith(b"The companion app is not installed in Nextcloud ("), errors[0])


if __name__ == "__main__":
    unittest.main()
