"""The genuine chain judged where the user sees it: smbclient -> smbd -> journald ->
journalctl -> quillmere (scoped by NEXTCLOUD_DATA_DIRECTORY) -> `sudo -u www-data php occ`
of the kit's real Nextcloud, served by Debian's Apache with mod_php on loopback, and
Debian's desktop sync client, nextcloudcmd, for alice and bob (sync_client.py).

After each smbclient step, once Nextcloud's file cache holds the disk and quillmere has
settled every scan it started, both clients sync, and each client's folder must equal the
disk: names, sizes and contents, the user's own files and the group folder at its mount
point "Projects", which both are members of. A 4 MiB file renamed over SMB is downloaded
again by the client without the companion app (the scan sees a delete and an add), and is
a move for it with the app (the file keeps its id): Apache's access log shows no GET of it.
Run through tests/e2e/run.
"""

import os
import re
import shutil
import sys
import unittest

from samba_chain import (BARE_METAL_OCC_COMMAND, DOCKER_STANDIN, EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO,
                         QuillmereRun, SambaChain, enter_chain_for_class, wait_until)
from sync_client import SyncClient, WebServer, tree_differences, user_view, why_no_client_can_run
from nextcloudkit import compare_trees  # after samba_chain, which puts tests/nextcloud on the path
import companionapp

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
GROUPFOLDER = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
# Where the kit's group folder 1, "Projects", appears in its members' files.
MOUNTS = {"Projects": GROUPFOLDER}
USERS = ("alice", "bob")
CONFIG = (f"NEXTCLOUD_OCC_COMMAND={BARE_METAL_OCC_COMMAND}\n"
          f"NEXTCLOUD_DATA_DIRECTORY={NEXTCLOUD_DATA}\n"
          f"NEXTCLOUD_USERS={' '.join(USERS)}\n"
          f"NEXTCLOUD_GROUPFOLDER_IDS={EXAMPLE_GROUPFOLDER_ID}\n").encode()
WITH_COMPANION_APP = b"NEXTCLOUD_COMPANION_APP=yes\n"
BIG_FILE_SIZE = 4 << 20

# quillmere's lines that start a scan, and those that settle one (each start gets one).
SCAN_STARTS = ("Run command: ", "Send to quillmere:apply: ")
SCAN_SETTLES = ("Scan done in ", "Scan done by quillmere:apply", "Scan failed", "Scan held back", "Scan cut short")
PRIORITY_PREFIX = re.compile(r"^<\d>")


class ClientChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if RELAY:
            # The forced relay tests the journal's side only; this chain adds nothing to it.
            raise unittest.SkipTest("the client chain runs in the journald variant")
        why = why_no_client_can_run()
        if why:
            # scripts/test installs them; a machine without them must not pass for one with.
            raise RuntimeError(why)
        cls.chain = SambaChain(users=USERS, nextcloud=True, log=lambda t: print(t, file=sys.stderr))
        enter_chain_for_class(cls)
        cls.nc = cls.chain.nextcloud
        # The kit's group "projects" holds alice; bob joins, as in the Samba group.
        cls.nc.occ("group:adduser", "projects", "bob", check=True)
        companionapp.install(cls.nc)
        # A file that stays in each user's files and in the group folder: a sync that would
        # remove every file a client has makes nextcloudcmd ask the user, and wait.
        for target in (*USERS, GROUPFOLDER):
            path = os.path.join(cls.nc.files_dir(target), "keep.txt")
            with open(path, "w") as f:
                f.write(f"{target} keeps this\n")
            shutil.chown(path, "www-data", "www-data")
        for target in USERS:
            cls.nc.occ("files:scan", f"--path={target}/files", check=True)
        cls.nc.occ("groupfolders:scan", "--", EXAMPLE_GROUPFOLDER_ID, check=True)
        cls.web = WebServer(cls.nc, os.path.join(cls.chain.tmp, "apache2"))
        cls.web.__enter__()
        cls.addClassCleanup(cls.web.stop)
        cls.clients = {user: SyncClient(cls.web, user, os.path.join(cls.chain.tmp, "clients", user))
                       for user in USERS}
        with open(os.path.join(cls.files, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_FILE_SIZE))

    # Judging

    def quillmere_lines(self):
        return [PRIORITY_PREFIX.sub("", line) for line in
                self.quillmere.stdout_lines() + self.quillmere.stderr().splitlines()]

    def scans_settled(self):
        lines = self.quillmere_lines()
        starts = sum(line.startswith(SCAN_STARTS) for line in lines)
        return starts == sum(line.startswith(SCAN_SETTLES) for line in lines)

    def output(self):
        return "\n".join(self.quillmere.stdout_lines()[-30:]) + "\n" + self.quillmere.stderr()[-3000:]

    def sync_and_judge(self, what):
        """Both clients sync; each one's folder must be the disk."""
        problems = []
        for user, client in self.clients.items():
            client.sync()
            problems += [f"{user}: {line}" for line in
                         tree_differences(user_view(self.nc, user, MOUNTS), client.tree())]
        if problems:
            self.fail(f"after {what}, the clients' folders are not the disk:\n" + "\n".join(problems)
                      + f"\nquillmere:\n{self.output()}")

    def step(self, user, share, commands):
        """Runs the smbclient commands, waits until the file cache of the share's target holds
        what is on disk and every scan quillmere started has settled (a scan moves the etags
        that clients poll only at its end), then judges both clients."""
        target = GROUPFOLDER if share == "projects" else user
        before = self.nc.cache_tree(target)
        self.chain.smbclient(share, user, commands, cwd=self.files)
        self.assertNotEqual(compare_trees(self.nc.disk_tree(target), before), [],
                            f"{commands!r} changed nothing Nextcloud knows")
        try:
            wait_until(lambda: self.nc.tree_matches_disk(target) and self.scans_settled(), 60,
                       f"the file cache and quillmere's scans after {commands!r}")
        except AssertionError:
            self.fail(f"after {commands!r}, the file cache of {target} is not the disk or a scan is unsettled:\n"
                      + "\n".join(self.nc.tree_differences(target)) + f"\nquillmere:\n{self.output()}")
        self.sync_and_judge(f"{user}'s {commands!r} on {share}")

    def big_file_renamed(self, folder):
        """Puts the 4 MiB file in alice's `folder` and renames it once the clients have it;
        returns the file id it had and how often the clients then fetched it (GETs of either
        name in Apache's access log)."""
        self.step("alice", "nextcloud", f"mkdir {folder}; put big.bin {folder}/big.bin")
        fileid = self.nc.cache_row("alice", f"files/{folder}/big.bin")["fileid"]
        seen = len(self.web.requests())
        self.step("alice", "nextcloud", f"rename {folder}/big.bin {folder}/moved.bin")
        gets = [path for method, path, _ in self.web.requests()[seen:]
                if method == "GET" and path.endswith((f"/{folder}/big.bin", f"/{folder}/moved.bin"))]
        print(f"GETs of the renamed 4 MiB file in {folder}: {len(gets)}", file=sys.stderr)
        return fileid, len(gets)

    # The tests

    def test_each_step_over_smb_reaches_both_clients(self):
        with QuillmereRun(BINARY, self.chain, CONFIG, DOCKER_STANDIN) as self.quillmere:
            self.sync_and_judge("the first sync")
            self.step("alice", "nextcloud", "mkdir c; put report.txt c/report.txt")
            self.step("alice", "nextcloud", "cd c; mkdir n1; mkdir n1/n2; mkdir n1/n2/empty; "
                                            "put report.txt n1/n2/deep.txt; put report.txt n1/side.txt")
            self.step("alice", "nextcloud", "cd c; rename report.txt renamed.txt")
            self.step("alice", "nextcloud", "cd c; rename n1 moved")
            self.step("alice", "nextcloud", "cd c; del renamed.txt")
            self.step("alice", "nextcloud", "cd c; deltree moved")

            # The team folder, changed by both members and judged at both clients.
            self.step("alice", "projects", "mkdir t; mkdir t/deep; mkdir t/deep/er; put report.txt t/deep/er/plan.txt")
            self.step("bob", "projects", "put report.txt t/deep/notes.txt; rename t/deep/er/plan.txt t/plan.txt")
            self.step("bob", "projects", "rename t/deep t/kept")
            self.step("alice", "projects", "del t/plan.txt")
            self.step("bob", "projects", "deltree t")

            # Without the companion app, a rename is a delete and an add: a new file to the client.
            fileid, gets = self.big_file_renamed("plain")
            self.assertNotEqual(self.nc.cache_row("alice", "files/plain/moved.bin")["fileid"], fileid)
            self.assertGreaterEqual(gets, 1, "the client did not fetch the renamed file again")
            self.assertNotIn("Send to quillmere:apply: ", "\n".join(self.quillmere_lines()))

    def test_with_the_companion_app_a_rename_is_a_move_for_the_client(self):
        with QuillmereRun(BINARY, self.chain, CONFIG + WITH_COMPANION_APP, DOCKER_STANDIN) as self.quillmere:
            self.sync_and_judge("the first sync")
            fileid, gets = self.big_file_renamed("app")
            self.assertEqual(self.nc.cache_row("alice", "files/app/moved.bin")["fileid"], fileid)
            self.assertEqual(gets, 0, "the client fetched the renamed file again")
            self.assertIn("Send to quillmere:apply: ", "\n".join(self.quillmere_lines()))


if __name__ == "__main__":
    unittest.main()
