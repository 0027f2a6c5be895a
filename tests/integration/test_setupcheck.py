"""quillmere --check against the real Nextcloud of the kit, the real
journalctl on a journal file, and the real testparm on an smb.conf of the
test: a sound set-up passes; a broken occ command, an unknown key, a
mismatched data directory, an aliased unit, maintenance mode and each
broken Samba share are named, each in one line with a hint of its own."""

import os
import re
import shutil
import sys
import unittest

from harness import Service

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nextcloud"))
from nextcloudkit import start_for_class  # noqa: E402
import companionapp  # noqa: E402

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

    def sound_shares(self):
        """The shares of dist/smb.conf.example under the kit's data directory."""
        return (f"[global]\n  full_audit:success = create_file pwrite_send mkdirat renameat unlinkat\n"
                f"[nextcloud]\n  path = {self.nc.data}/%U/files\n  vfs objects = full_audit\n"
                f"  full_audit:prefix = %U|%I|%m|%U\n  force user = www-data\n"
                f"[projects]\n  path = {self.nc.data}/__groupfolders/1/files\n  vfs objects = full_audit\n"
                f"  full_audit:prefix = %U|%I|%m|__groupfolders/1\n  force user = www-data\n")

    def check(self, extra_lines=b"", smb_conf_text=None, **changes):
        """Runs --check; returns (status, its lines)."""
        svc = Service(b"", journal="real", args=["--check"])
        os.mkdir(os.path.join(svc.workdir, "state"))
        with open(os.path.join(svc.workdir, "quillmere.config"), "wb") as f:
            f.write(self.config(svc.workdir, **changes) + extra_lines)
        # The real testparm, on this test's shares: users under the kit's data
        # directory, as dist/smb.conf.example sets them up.
        smb_conf = os.path.join(svc.workdir, "smb.conf")
        with open(smb_conf, "w") as f:
            f.write(self.sound_shares() if smb_conf_text is None else smb_conf_text)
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
             f"NEXTCLOUD_DATA_DIRECTORY {elsewhere} is not Nextcloud's data directory {self.nc.data} "),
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

    def test_each_broken_samba_share_is_named_with_the_line_to_write(self):
        data = self.nc.data
        sound = self.sound_shares()
        cases = [
            ("a share without full_audit",
             sound.replace("[projects]\n  path", "[projects]\n  comment = x\n  path").replace(
                 "  vfs objects = full_audit\n  full_audit:prefix = %U|%I|%m|__groupfolders/1", ""),
             f"Samba: share [projects] (path = {data}/__groupfolders/1/files) is under Nextcloud's data directory "
             "but does not load full_audit"),
            ("syslog off", sound.replace("[projects]\n", "[projects]\n  full_audit:syslog = no\n"),
             f"Samba: share [projects] (path = {data}/__groupfolders/1/files): full_audit:syslog = no sends its "
             "lines to smbd's log file, not the journal: remove that line"),
            ("no full_audit:success that logs deletes and renames",
             sound.replace("[projects]\n", "[projects]\n  full_audit:success = create_file pwrite_send mkdirat\n"),
             f"Samba: share [projects] (path = {data}/__groupfolders/1/files): full_audit:success does not log "
             "renameat unlinkat, so those changes are never scanned"),
            ("a three-field prefix", sound.replace("%U|%I|%m|__groupfolders/1", "%U|%I|__groupfolders/1"),
             "Samba: share [projects] (path = " + data + "/__groupfolders/1/files): full_audit:prefix = "
             "%U|%I|__groupfolders/1 has 3 fields, and the target must be the fourth: write "
             "full_audit:prefix = %U|%I|%m|__groupfolders/1"),
            ("the group folder's root, not its files", sound.replace("__groupfolders/1/files", "__groupfolders/1"),
             f"Samba: share [projects] (path = {data}/__groupfolders/1) points at __groupfolders/1, but the "
             f"group folder's files are in __groupfolders/1/files: write path = {data}/__groupfolders/1/files"),
            ("a group folder that does not exist", sound.replace("__groupfolders/1", "__groupfolders/2"),
             f"Samba: share [projects] (path = {data}/__groupfolders/2/files) points at group folder 2, which "
             "Nextcloud does not have (occ groupfolders:list knows 1)"),
            ("the group folder's share at alice's files", sound.replace("__groupfolders/1/files", "alice/files"),
             f"Samba: share [projects] (path = {data}/alice/files) points at alice's files, but its prefix names "
             f"the group folder __groupfolders/1: write path = {data}/__groupfolders/1/files"),
            ("a missing include", "[global]\n  workgroup = WORKGROUP\n[print$]\n  path = /var/lib/samba/printers\n",
             "Samba: no share of testparm -s loads full_audit (shares: /var/lib/samba/printers): is include = "
             "/etc/samba/quillmere.conf the last line of /etc/samba/smb.conf?"),
        ]
        for name, smb_conf, expected in cases:
            with self.subTest(name):
                status, lines = self.check(smb_conf_text=smb_conf)
                self.assertEqual(status, 1, lines)
                self.assertEqual(len(self.failed(lines)), 1, lines)
                self.assertTrue(self.failed(lines)[0].startswith("FAILED: " + expected), lines)

    def test_a_data_directory_one_level_too_high_is_named(self):
        status, lines = self.check(NEXTCLOUD_DATA_DIRECTORY=self.nc.server)
        self.assertEqual(status, 1)
        self.assertEqual(self.failed(lines), [
            f"FAILED: NEXTCLOUD_DATA_DIRECTORY {self.nc.server} is not Nextcloud's data directory {self.nc.data} "
            f"(it is too high) (occ config:system:get datadirectory), and every scan would cover a whole storage: "
            f"set NEXTCLOUD_DATA_DIRECTORY={self.nc.data}"])

    def test_without_the_key_the_shares_are_judged_under_occs_data_directory(self):
        status, lines = self.check(smb_conf_text=self.sound_shares().replace("|%m|%U", "|%U"),
                                   NEXTCLOUD_DATA_DIRECTORY=None)
        self.assertEqual(status, 1)
        self.assertEqual(len(self.failed(lines)), 1, lines)
        self.assertIn("full_audit:prefix = %U|%I|%U has 3 fields", self.failed(lines)[0])

    def test_an_occ_path_that_is_a_directory_is_named(self):
        status, lines = self.check(NEXTCLOUD_OCC_COMMAND=f"{AS_WEB_USER} {self.nc.server}")
        self.assertEqual(status, 1)
        self.assertEqual(self.failed(lines), [
            f"FAILED: occ: `{AS_WEB_USER} {self.nc.server} status --output=json` names {self.nc.server}, which is "
            f"a directory, not occ: write {self.nc.server}/occ in NEXTCLOUD_OCC_COMMAND"])

    def shipped_app_version(self):
        with open(os.path.join(companionapp.APP_SOURCE, "appinfo", "info.xml")) as f:
            return re.search(r"<version>([^<]+)</version>", f.read()).group(1)

    def test_the_companion_apps_state_is_named(self):
        status, lines = self.check(NEXTCLOUD_COMPANION_APP="yes")
        self.assertEqual(status, 1)
        self.assertEqual(len(self.failed(lines)), 1, lines)
        self.assertIn("NEXTCLOUD_COMPANION_APP=yes, but the app is not installed in Nextcloud", self.failed(lines)[0])
        companionapp.install(self.nc)
        try:
            status, lines = self.check(NEXTCLOUD_COMPANION_APP="yes")
            self.assertEqual((status, self.failed(lines)), (0, []), lines)
            self.assertIn(f"ok: companion app: enabled in Nextcloud, version {self.shipped_app_version()}", lines)
            # An app left over from another release, installed and registered as such.
            info = os.path.join(self.nc.server, "apps", "quillmere", "appinfo", "info.xml")
            with open(info) as f:
                shipped = f.read()
            with open(info, "w") as f:
                f.write(shipped.replace(f"<version>{self.shipped_app_version()}</version>", "<version>0.0.9</version>"))
            self.nc.occ("config:app:set", "quillmere", "installed_version", "--value=0.0.9", check=True)
            status, lines = self.check(NEXTCLOUD_COMPANION_APP="yes")
            self.assertEqual(status, 1)
            self.assertEqual(self.failed(lines), [
                f"FAILED: companion app: Nextcloud has version 0.0.9 enabled, and this quillmere speaks to "
                f"{self.shipped_app_version()}: copy /usr/share/quillmere/nextcloud-app/quillmere over it and run "
                "occ upgrade"])
            # The shipped app copied over it: Nextcloud wants occ upgrade first.
            with open(info, "w") as f:
                f.write(shipped)
            status, lines = self.check(NEXTCLOUD_COMPANION_APP="yes")
            self.assertEqual(status, 1)
            self.assertEqual(len(self.failed(lines)), 1, lines)
            self.assertIn("needs an upgrade, and every scan fails until it is done: run occ upgrade",
                          self.failed(lines)[0])
            self.nc.occ("upgrade", check=True)
            self.nc.occ("app:disable", "quillmere", check=True)
            status, lines = self.check(NEXTCLOUD_COMPANION_APP="yes")
            self.assertEqual(status, 1)
            self.assertEqual(self.failed(lines), [
                "FAILED: companion app: NEXTCLOUD_COMPANION_APP=yes, but the app is disabled in Nextcloud: run occ "
                "app:enable quillmere (or set NEXTCLOUD_COMPANION_APP=no)"])
        finally:
            self.nc.occ("app:disable", "quillmere")
            shutil.rmtree(os.path.join(self.nc.server, "apps", "quillmere"), ignore_errors=True)

    def test_maintenance_mode_is_named(self):
        self.nc.maintenance(True)
        try:
            status, lines = self.check()
        finally:
            self.nc.maintenance(False)
        self.assertEqual(status, 1)
        self.assertEqual([line for line in self.failed(lines) if "maintenance mode" in line], self.failed(lines))
        self.assertEqual(len(self.failed(lines)), 1, lines)
        self.assertIn("occ maintenance:mode --off", self.failed(lines)[0])
        self.assertNotIn("set NEXTCLOUD_OCC_COMMAND", self.failed(lines)[0])


if __name__ == "__main__":
    unittest.main()
