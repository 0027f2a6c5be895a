"""`quillmere rescan TARGET [PATH]` hands a scan to the running service
through the socket in its runtime directory ($RUNTIME_DIRECTORY, as systemd
sets it): the scan goes through the scheduler (one per target at a time,
folded with what the journal asks for) and the ledger, and with a state file
it is owed across a restart."""

import os
import stat
import subprocess
import unittest

from harness import BINARY, Service, audit, user_scan, wait_until

CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"


def scoped_scan(path, container=b"web"):
    return [b"exec", b"--user", b"www-data", container, b"/var/www/html/occ", b"files:scan", b"--path=" + path]


class RescanTest(unittest.TestCase):
    def service(self, config=CONFIG, journal="fifo"):
        svc = Service(config, journal=journal)
        self.runtime = os.path.join(svc.workdir, "run")
        os.mkdir(self.runtime, 0o750)
        svc.env["RUNTIME_DIRECTORY"] = self.runtime
        return svc

    def rescan(self, *args):
        return subprocess.run([BINARY, "rescan", *args], capture_output=True,
                              env={**os.environ, "RUNTIME_DIRECTORY": self.runtime})

    def test_a_rescan_goes_through_the_scheduler(self):
        with self.service() as svc:
            svc.wait_following()
            socket = os.path.join(self.runtime, "rescan.socket")
            self.assertEqual(stat.S_IMODE(os.stat(socket).st_mode), 0o660)
            release = os.path.join(svc.workdir, "release")
            svc.script_docker(f"--path=alice await {release}")
            svc.send(audit(b"alice"))
            wait_until(lambda: len(svc.scans()) == 1, what="alice's scan")

            # During alice's scan: folded into one more, never beside it.
            result = self.rescan("alice")
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, b"Rescan queued: alice\n", b""))
            self.assertEqual(self.rescan("alice", "Docs/2027").stdout, b"Rescan queued: alice /alice/files/Docs/2027\n")
            self.assertEqual(len(svc.scans()), 1, "no scan of alice beside the running one")
            open(release, "w").close()
            wait_until(lambda: len(svc.scans(finished_only=True)) == 2, what="one more scan of alice")
            self.assertEqual(svc.scans()[1].argv, user_scan(b"alice"))

            result = self.rescan("bob", "Docs")
            self.assertEqual(result.returncode, 0)
            svc.wait_for_scans(3)
            self.assertEqual(svc.scans()[2].argv, scoped_scan(b"/bob/files/Docs"))
            # A loop turn's lines go out at its end, after the scan it started.
            svc.wait_for_stdout(b"Rescan asked for: bob /bob/files/Docs")

            for args, refusal in [(("bob", "../alice"), b"the path must be a folder inside the user's files"),
                                  (("__groupfolders/1", "x"), b"a group folder is scanned whole"),
                                  (("",), b"no target")]:
                with self.subTest(args=args):
                    result = self.rescan(*args)
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stderr.startswith(b"Rescan refused: " + refusal), result.stderr)
            self.assertEqual(len(svc.scans()), 3, "a refused request scans nothing")

    def test_help_says_how_to_use_it(self):
        result = subprocess.run([BINARY, "--help"], capture_output=True)
        self.assertIn(b"quillmere rescan TARGET [PATH]", result.stdout)
        self.assertEqual(subprocess.run([BINARY, "rescan"], capture_output=True).returncode, 2)

    def test_without_the_service_the_client_says_so(self):
        self.runtime = "/nonexistent"
        result = self.rescan("alice")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"quillmere rescan: the service cannot be reached at /nonexistent/rescan.socket", result.stderr)

    def test_a_rescan_is_owed_across_a_restart(self):
        # The state file holds what is owed; the next start queues it first.
        svc = self.service(CONFIG + b"STATE_FILE=state/position\n", journal="real")
        os.mkdir(os.path.join(svc.workdir, "state"))
        with svc:
            svc.script_docker("--path=carol hang")
            svc.wait_following()
            self.assertEqual(self.rescan("carol").returncode, 0)
            wait_until(lambda: len(svc.scans()) == 1, what="carol's scan")
            def saved():
                with open(os.path.join(svc.workdir, "state", "position"), "rb") as f:
                    return f.read()
            wait_until(lambda: b"carol" in saved(), what="carol owed in the state file")


if __name__ == "__main__":
    unittest.main()
