"""quillmere --check against the real Nextcloud of the kit, the real
journalctl on a journal file, and the real testparm on an smb.conf of the
test: a sound set-up passes; a broken occ command, an unknown key, a
mismatched data directory, an aliased unit and maintenance mode are each
named."""

import os
import shutil
import sys
import unittest

from harness import Service

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nextcloud"))
from nextcloudkit import start_for_class  # noqa: E402

# occ as www-data, as scans run it on bare metal (runuser is in /usr/sbin,
# outside the service's PATH here).
AS_WEB_USER = f"{shutil.which('runuser') or '/usr/sbin/runuser'} -u www-data -- php"


class SetupCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)

    def config(self, svc_dir, **changes):
        keys = {
            "NEXTCLOUD_OCC_COMMAND": f"{AS_WEB_USER} {self.nc.occ_path}",
            "NEXTCLOUD_DATA_DIRECTORY": self.nc.data,
            "STATE_FILE": os.path.join(svc_dir, "state", "journal-position"),
            "JOURNAL_UNITS": "smbd",
            "QUIET": "yes",
        }
        keys.update(changes)
        return "".join(f"{k}={v}\n" for k, v in keys.items() if v is not None).encode()

    def check(self, extra_lines=b"", **changes):
        """Runs --check; returns (status, its lines)."""
        svc = Service(b"", journal="real", args=["--check"])
        os.mkdir(os.path.join(svc.workdir, "state"))
        with open(os.path.join(svc.workdir, "quillmere.config"), "wb") as f:
            f.write(self.config(svc.workdir, **changes) + extra_lines)
        # The real testparm, on this test's shares: users under the kit's data
        # directory, as dist/smb.conf.example sets them up.
        smb_conf = os.path.join(svc.workdir, "smb.conf")
        with open(smb_conf, "w") as f:
            f.write(f"[global]\n  vfs objects = full_audit\n[homes]\n  path = {self.nc.data}/%U/files\n"
                    f"[projects]\n  path = {self.nc.data}/__groupfolders/1/files\n")
        testparm = os.path.join(svc.bindir, "testparm")
        with open(testparm, "w") as f:
            f.write(f'#!/bin/sh\nexec /usr/bin/testparm "$@" {smb_conf}\n')
        os.chmod(testparm, 0o755)
        with svc:
            status = svc.wait_exit(timeout=120)
            self.assertFalse(os.path.exists(os.path.join(svc.workdir, "state", "journal-position")),
                             "--check changes nothing")
            return status, svc.stdout().decode().splitlines()

    def failed(self, lines):
        return [line for line in lines if line.startswith("FAILED: ")]

    def test_a_sound_set_up_passes(self):
        status, lines = self.check()
        self.assertEqual(self.failed(lines), [])
        self.assertEqual(status, 0, lines)
        self.assertTrue(all(line.startswith(("ok: ", "info: ")) for line in lines), lines)
        self.assertIn("ok: unit smbd: its journal is readable", lines)
        self.assertIn(f"info: Nextcloud's data directory: {self.nc.data}", lines)
        self.assertTrue(any(line.startswith("ok: occ: ") for line in lines), lines)

    def test_each_fault_is_named(self):
        elsewhere = os.path.join(self.nc.root, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        cases = [
            ("a broken occ command", {"NEXTCLOUD_OCC_COMMAND": f"{AS_WEB_USER} /nonexistent/occ"}, b"",
             f"occ: `{AS_WEB_USER} /nonexistent/occ status --output=json` exited with status"),
            ("an unknown key", {}, b"NEXTCLOUD_DATA_DIR=/srv\n",
             "configuration: Unknown key in the configuration: NEXTCLOUD_DATA_DIR"),
            ("a mismatched data directory", {"NEXTCLOUD_DATA_DIRECTORY": elsewhere}, b"",
             f"NEXTCLOUD_DATA_DIRECTORY {elsewhere} holds none of the share paths"),
            ("a missing data directory", {"NEXTCLOUD_DATA_DIRECTORY": elsewhere + "/nope"}, b"",
             f"NEXTCLOUD_DATA_DIRECTORY {elsewhere}/nope is no directory"),
            ("an alias for a unit", {"JOURNAL_UNITS": "smb"}, b"",
             "unit smb: an alias of smbd.service"),
            ("a unit that does not exist", {"JOURNAL_UNITS": "smbdd"}, b"", "unit smbdd: no such unit"),
            ("a stray space", {"NEXTCLOUD_USERS": "alice "}, b"",
             "configuration: NEXTCLOUD_USERS's value \"alice \" starts or ends"),
            ("a carriage return", {}, b"SCAN_CONCURRENCY=2\r\n",
             "configuration: Carriage return dropped at the end of: SCAN_CONCURRENCY=2"),
            ("a state directory that is not there", {"STATE_FILE": "/nonexistent/dir/position"}, b"",
             "state file's directory /nonexistent/dir is not writable"),
        ]
        for name, changes, extra, expected in cases:
            with self.subTest(name):
                status, lines = self.check(extra, **changes)
                self.assertEqual(status, 1, lines)
                self.assertTrue(any(line.startswith("FAILED: " + expected) for line in self.failed(lines)), lines)
                self.assertEqual(len(self.failed(lines)), 1, lines)

    def test_a_template_the_service_refuses_is_never_run(self):
        made = os.path.join(self.nc.root, "made-by-the-template")
        cases = [
            ("a substitution in the container's name",
             {"NEXTCLOUD_OCC_COMMAND": "docker exec %1% php occ", "NEXTCLOUD_CONTAINER_NAME": f"$(touch {made})"}),
            ("a redirection", {"NEXTCLOUD_OCC_COMMAND": f"touch {made}; exec php occ > {made}"}),
            ("a redirection alone", {"NEXTCLOUD_OCC_COMMAND": f"exec {AS_WEB_USER} {self.nc.occ_path} > {made}"}),
            ("a subshell", {"NEXTCLOUD_OCC_COMMAND": f"(touch {made})"}),
        ]
        for name, changes in cases:
            with self.subTest(name):
                status, lines = self.check(**changes)
                self.assertEqual(status, 1, lines)
                self.assertTrue(any(line.startswith("FAILED: occ: not run, the service refuses it: Invalid "
                                                    "NEXTCLOUD_OCC_COMMAND") for line in lines), lines)
                self.assertFalse(os.path.exists(made), "the template ran")

    def test_maintenance_mode_is_named(self):
        self.nc.maintenance(True)
        try:
            status, lines = self.check()
        finally:
            self.nc.maintenance(False)
        self.assertEqual(status, 1)
        self.assertEqual([line for line in self.failed(lines) if "maintenance mode" in line], self.failed(lines))
        self.assertEqual(len(self.failed(lines)), 1, lines)


if __name__ == "__main__":
    unittest.main()
