"""`systemctl reload quillmere`: SIGHUP, sent by `quillmere reload PID` as the
unit's ExecReload= does, makes the running service read its configuration
again. What can change live applies from then on (the occ command and its
container, the scheduler's cap, QUIET); the ledger and the running scans
stay; one line says what changed; a file with errors is refused and the
running configuration stays."""

import os
import subprocess
import unittest

from harness import BINARY, Service, audit, user_scan, wait_until
from test_companion import STANDIN as COMPANION_STANDIN

CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"


class ReloadTest(unittest.TestCase):
    def write_config(self, svc, text: bytes):
        # As an editor saves: the new file in place of the old one.
        path = os.path.join(svc.workdir, "quillmere.config")
        with open(path + ".new", "wb") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def reload(self, svc):
        # The unit's ExecReload=, with systemd's $MAINPID.
        result = subprocess.run([BINARY, "reload", str(svc.proc.pid)], capture_output=True)
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_a_reload_applies_the_new_settings_to_new_scans_and_keeps_the_running_one(self):
        release = None
        with Service(CONFIG) as svc:
            release = os.path.join(svc.workdir, "release-alice")
            svc.script_docker(f"--path=alice await {release}")
            svc.wait_following()
            svc.send(audit(b"alice"))
            wait_until(lambda: len(svc.scans()) == 1, what="alice's scan to run")

            self.write_config(svc, b"NEXTCLOUD_CONTAINER_NAME=web2\nSCAN_CONCURRENCY=1\nQUIET=yes\n"
                                   b"JOURNAL_UNITS=smbd nmbd\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n")
            self.reload(svc)
            svc.wait_for_stdout(b"Configuration reloaded: NEXTCLOUD_CONTAINER_NAME=web2, SCAN_CONCURRENCY=1, "
                                b"QUIET=yes; a restart applies JOURNAL_UNITS")
            # The cap is one now: bob waits for alice, who runs on.
            svc.send(audit(b"bob"), audit(b"bob"))
            svc.wait_for_stdout(b"User find: bob")
            self.assertEqual(len(svc.scans()), 1, "bob waits while alice's scan takes the one slot")
            open(release, "w").close()
            wait_until(lambda: len(svc.scans(finished_only=True)) == 2, what="alice's scan, then bob's")
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"alice"), user_scan(b"bob", b"web2")])
            self.assertIn(b"Scan done in ", svc.stdout().split(b"Configuration reloaded")[1])
            # QUIET: bob's second line, folded into his scan, said nothing more.
            self.assertEqual(svc.stdout().count(b"User find: bob"), 1)

            # A file with an error changes nothing.
            self.write_config(svc, b"NEXTCLOUD_CONTAINER_NAME=web3\nNEXTCLOUD_OCC_COMMAND=docker exec %1% occ; rm x\n")
            self.reload(svc)
            wait_until(lambda: b"Configuration not reloaded, 1 error in ./quillmere.config: the running one stays\n"
                               in svc.stderr(), what="the refusal")
            svc.send(audit(b"carol"))
            svc.wait_for_scans(3)
            self.assertEqual(svc.scans()[-1].argv, user_scan(b"carol", b"web2"))

            # An unchanged file says so.
            self.write_config(svc, b"NEXTCLOUD_CONTAINER_NAME=web2\nSCAN_CONCURRENCY=1\nQUIET=yes\n"
                                   b"JOURNAL_UNITS=smbd nmbd\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n")
            self.reload(svc)
            svc.wait_for_stdout(b"Configuration reloaded: nothing changed; a restart applies JOURNAL_UNITS")
            self.assertIsNone(svc.proc.poll(), "the service runs on")

    def test_a_reload_turns_the_companion_app_on_and_off(self):
        svc = Service(config=b"", docker=False)
        occ = os.path.join(svc.workdir, "occ")
        with open(occ, "w") as f:
            f.write(COMPANION_STANDIN)
        os.chmod(occ, 0o755)
        base = b"NEXTCLOUD_OCC_COMMAND=" + occ.encode() + b"\nNEXTCLOUD_DATA_DIRECTORY=/srv/data\n"
        log = os.path.join(svc.workdir, "log")

        def logged():
            if not os.path.exists(log):
                return []
            with open(log) as f:
                return f.read().splitlines()

        def line(user):
            return audit(user, b"pwrite_send", b"/srv/data/" + user + b"/files/x")

        self.write_config(svc, base + b"NEXTCLOUD_COMPANION_APP=no\n")
        with svc:
            svc.wait_following()
            svc.send(line(b"alice"))
            wait_until(lambda: "scan files:scan --path=/alice/files/x" in logged(), what="alice's plain scan")

            self.write_config(svc, base + b"NEXTCLOUD_COMPANION_APP=yes\n")
            self.reload(svc)
            svc.wait_for_stdout(b"Configuration reloaded: NEXTCLOUD_COMPANION_APP=yes")
            svc.send(line(b"bob"))
            svc.wait_for_stdout(b"Scan done by quillmere:apply: bob")
            workers = [entry.split()[1] for entry in logged() if entry.startswith("worker ")]
            self.assertEqual(len(workers), 1, logged())

            self.write_config(svc, base + b"NEXTCLOUD_COMPANION_APP=no\n")
            self.reload(svc)
            svc.wait_for_stdout(b"Configuration reloaded: NEXTCLOUD_COMPANION_APP=no")
            svc.send(line(b"carol"))
            wait_until(lambda: "scan files:scan --path=/carol/files/x" in logged(), what="carol's plain scan")
            self.assertFalse(any('"user":"carol"' in entry for entry in logged()), "carol went to the app")
            wait_until(lambda: not os.path.exists(f"/proc/{workers[0]}") or
                       open(f"/proc/{workers[0]}/stat").read().split(") ")[1][0] == "Z",
                       what="the worker to end once the app is off")

    def test_reload_needs_a_process_id(self):
        result = subprocess.run([BINARY, "reload", "nope"], capture_output=True)
        self.assertEqual((result.returncode, result.stderr), (1, b"quillmere reload: not a process id: nope\n"))


if __name__ == "__main__":
    unittest.main()
