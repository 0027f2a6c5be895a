"""The genuine chain that ends in the real Nextcloud: smbclient -> smbd ->
journald -> journalctl -> quillmere -> `sudo -u www-data php occ` of the kit
(tests/nextcloud). What counts is Nextcloud's own file cache: after each
step it must hold exactly what is on disk.

The shares are dist/smb.conf.example's, pointing into the kit's data
directory, and quillmere runs the README's bare-metal line, with and without
NEXTCLOUD_DATA_DIRECTORY. Run through tests/e2e/run.
"""

import os
import sys
import unittest

from samba_chain import (BARE_METAL_OCC_COMMAND, DOCKER_STANDIN, EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO,
                         QuillmereRun, SambaChain, enter_chain_for_class, wait_until)
from nextcloudkit import compare_trees  # after samba_chain, which puts it on the path

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
GROUPFOLDER = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
CONFIG = (f"NEXTCLOUD_OCC_COMMAND={BARE_METAL_OCC_COMMAND}\n"
          f"NEXTCLOUD_USERS=alice\n"
          f"NEXTCLOUD_GROUPFOLDER_IDS={EXAMPLE_GROUPFOLDER_ID}\n").encode()
SCOPED = f"NEXTCLOUD_DATA_DIRECTORY={NEXTCLOUD_DATA}\n".encode()
# Nothing here may reach the docker stand-in.
UNUSED_DOCKER = DOCKER_STANDIN


class NextcloudChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if RELAY:
            # The forced relay tests the journal's side only; this chain adds nothing to it.
            raise unittest.SkipTest("the Nextcloud chain runs in the journald variant")
        cls.chain = SambaChain(users=("alice",), relay=RELAY, nextcloud=True,
                               log=lambda t: print(t, file=sys.stderr))
        enter_chain_for_class(cls)
        cls.nc = cls.chain.nextcloud

    def client_file(self, name, text):
        with open(os.path.join(self.files, name), "w") as f:
            f.write(text)

    def step(self, share, commands, target="alice"):
        """Runs the smbclient commands, checks that they changed what Nextcloud must learn, and
        waits until the file cache holds exactly what is on disk."""
        before = self.nc.cache_tree(target)
        self.chain.smbclient(share, "alice", commands, cwd=self.files)
        self.assertNotEqual(compare_trees(self.nc.disk_tree(target), before), [],
                            f"{commands!r} changed nothing Nextcloud knows")
        try:
            wait_until(lambda: self.nc.tree_matches_disk(target), 60, f"the file cache after {commands!r}")
        except AssertionError:
            self.fail(f"after {commands!r}, the file cache of {target} is not the disk:\n"
                      + "\n".join(self.nc.tree_differences(target)) + f"\nquillmere:\n{self.output()}")

    def output(self):
        return "\n".join(self.quillmere.stdout_lines()[-30:]) + "\n" + self.quillmere.stderr()[-3000:]

    def check_every_step(self, config, folder, groupfolder_scan):
        with QuillmereRun(BINARY, self.chain, config, UNUSED_DOCKER) as self.quillmere:
            self.client_file("report.txt", "quarterly numbers\n")
            self.step("nextcloud", f"mkdir {folder}; cd {folder}; put report.txt")
            row = self.nc.cache_row("alice", f"files/{folder}/report.txt")
            st = os.stat(os.path.join(self.nc.files_dir("alice"), folder, "report.txt"))
            self.assertEqual((row["size"], row["mtime"]), (st.st_size, int(st.st_mtime)))

            # Sync clients notice a change by the etag of the user's files root.
            etag = self.nc.etag("alice")
            self.client_file("report.txt", "quarterly numbers, revised twice\n")
            self.step("nextcloud", f"cd {folder}; put report.txt")
            self.assertNotEqual(self.nc.etag("alice"), etag)

            self.step("nextcloud", f"cd {folder}; mkdir n1; mkdir n1/n2; mkdir n1/n2/empty; "
                                   "put report.txt n1/n2/deep.txt; put report.txt n1/side.txt")
            self.assertGreater(self.nc.cache_row("alice", f"files/{folder}/n1")["size"], 0)
            self.step("nextcloud", f"cd {folder}; rename report.txt renamed.txt")
            self.step("nextcloud", f"cd {folder}; rename n1 moved")
            self.step("nextcloud", f"cd {folder}; del renamed.txt")
            self.step("nextcloud", f"cd {folder}; deltree moved")
            self.assertEqual(sorted(os.listdir(os.path.join(self.nc.files_dir("alice"), folder))), [])

            self.client_file("plan.txt", f"the plan for {folder}\n")
            etag = self.nc.etag(GROUPFOLDER)
            self.step("projects", f"mkdir {folder}; cd {folder}; put plan.txt", target=GROUPFOLDER)
            self.assertIsNotNone(self.nc.cache_row(GROUPFOLDER, f"files/{folder}/plan.txt"))
            # Sync clients of the team folder poll its root's etag.
            self.assertNotEqual(self.nc.etag(GROUPFOLDER), etag)
            # alice's scans pass through the group folder's mount, and may have recorded its
            # change before the group folder's own scan started; that one comes all the same.
            wait_until(lambda: any(line.startswith(f"Run command: {BARE_METAL_OCC_COMMAND} {groupfolder_scan}")
                                   for line in self.quillmere.stdout_lines()), 30, "the group folder's scan")
            return self.quillmere.stdout_lines()

    def test_whole_user_scans_keep_the_file_cache_equal_to_the_disk(self):
        lines = self.check_every_step(CONFIG, "whole", "groupfolder:scan -- '1'")
        self.assertIn(f"Run command: {BARE_METAL_OCC_COMMAND} files:scan --path='alice'", lines)

    def test_scoped_scans_keep_the_file_cache_equal_to_the_disk(self):
        # The team folder through alice's view of it, which moves its root's etag.
        lines = self.check_every_step(CONFIG + SCOPED, "scoped", "files:scan --path='/alice/files/Projects/scoped")
        # Which entry or folder each scan covers depends on how journald batched the lines; all
        # lie in the step's folder, and none covers the whole storage.
        self.assertIn(f"Run command: {BARE_METAL_OCC_COMMAND} files:scan --path='/alice/files/scoped", "\n".join(lines))
        self.assertNotIn(f"Run command: {BARE_METAL_OCC_COMMAND} files:scan --path='alice'", lines)


if __name__ == "__main__":
    unittest.main()
