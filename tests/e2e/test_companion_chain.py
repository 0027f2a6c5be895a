"""The genuine chain with the companion app: smbclient -> smbd -> journald -> journalctl ->
quillmere (NEXTCLOUD_COMPANION_APP=yes) -> `occ quillmere:apply` of the kit's real Nextcloud,
with the app installed as the README says. Judged by Nextcloud's file cache and its share
manager: a file and a folder renamed over SMB keep their file ids, and a share made before the
rename points at the renamed file. Run through tests/e2e/run.
"""

import os
import sys
import unittest

from samba_chain import (BARE_METAL_OCC_COMMAND, DOCKER_STANDIN, EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO,
                         QuillmereRun, SambaChain, enter_chain_for_class, wait_until)
import companionapp  # after samba_chain, which puts tests/nextcloud on the path

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
GROUPFOLDER = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
CONFIG = (f"NEXTCLOUD_OCC_COMMAND={BARE_METAL_OCC_COMMAND}\n"
          f"NEXTCLOUD_DATA_DIRECTORY={NEXTCLOUD_DATA}\n"
          "NEXTCLOUD_COMPANION_APP=yes\n"
          "NEXTCLOUD_USERS=alice\n").encode()


class CompanionChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if RELAY:
            raise unittest.SkipTest("the companion chain runs in the journald variant")
        cls.chain = SambaChain(users=("alice",), relay=RELAY, nextcloud=True,
                               log=lambda t: print(t, file=sys.stderr))
        enter_chain_for_class(cls)
        cls.nc = cls.chain.nextcloud
        companionapp.install(cls.nc)

    def step(self, commands, share="nextcloud", target="alice"):
        self.chain.smbclient(share, "alice", commands, cwd=self.files)
        try:
            wait_until(lambda: self.nc.tree_matches_disk(target), 60, f"the file cache after {commands!r}")
        except AssertionError:
            self.fail(f"after {commands!r}, the file cache is not the disk:\n"
                      + "\n".join(self.nc.tree_differences(target))
                      + "\nquillmere:\n" + "\n".join(self.quillmere.stdout_lines()[-30:])
                      + "\n" + self.quillmere.stderr()[-3000:])

    def fileid(self, path):
        row = self.nc.cache_row("alice", "files/" + path)
        return row and row["fileid"]

    def test_renames_over_smb_keep_the_ids_and_the_share(self):
        with QuillmereRun(BINARY, self.chain, CONFIG, DOCKER_STANDIN) as self.quillmere:
            self.step("mkdir c; mkdir c/box; put report.txt c/report.txt; put report.txt c/box/inner.txt")
            report, box, inner = self.fileid("c/report.txt"), self.fileid("c/box"), self.fileid("c/box/inner.txt")
            share = companionapp.make_share(self.nc, "alice", "c/report.txt", "bob")

            self.step("cd c; rename report.txt renamed.txt")
            self.assertEqual(self.fileid("c/renamed.txt"), report)
            self.assertEqual(companionapp.show_share(self.nc, share),
                             {"fileId": report, "path": "/alice/files/c/renamed.txt"})

            # A folder moved into another folder keeps its id and its children's.
            # The new folder is made and scanned first: a scan of it that
            # started after the rename on disk but before its line was read
            # would find box there as new.
            self.step("mkdir c/into")
            self.step("rename c/box c/into/box")
            self.assertEqual((self.fileid("c/into/box"), self.fileid("c/into/box/inner.txt")), (box, inner))

            # Writes and deletes land as they do without the app.
            etag = self.nc.etag("alice")
            self.step("cd c; put report.txt renamed.txt")
            # The same bytes again: the cache may match the disk before the scan.
            wait_until(lambda: self.nc.etag("alice") != etag, 60, "the put's scan to move the etag")
            self.assertEqual(self.fileid("c/renamed.txt"), report)
            self.step("cd c; del renamed.txt; deltree into")
            self.assertIn("Send to quillmere:apply: ", "\n".join(self.quillmere.stdout_lines()))
            self.assertNotIn("Run command: ", "\n".join(self.quillmere.stdout_lines()))

    def test_the_nextcloud_chains_steps_land_as_without_the_app(self):
        # The steps of test_nextcloud_chain.py, with the app on.
        with QuillmereRun(BINARY, self.chain, CONFIG, DOCKER_STANDIN) as self.quillmere:
            self.step("mkdir s; cd s; put report.txt")
            etag = self.nc.etag("alice")
            with open(os.path.join(self.files, "report.txt"), "a") as f:
                f.write("revised\n")
            self.step("cd s; put report.txt")
            wait_until(lambda: self.nc.etag("alice") != etag, 60, "the put's scan to move the etag")
            self.step("cd s; mkdir n1; mkdir n1/n2; mkdir n1/n2/empty; put report.txt n1/n2/deep.txt; "
                      "put report.txt n1/side.txt")
            self.assertGreater(self.nc.cache_row("alice", "files/s/n1")["size"], 0)
            self.step("cd s; rename report.txt renamed.txt")
            self.step("cd s; rename n1 moved")
            self.step("cd s; del renamed.txt")
            self.step("cd s; deltree moved")
            self.step("mkdir s; cd s; put report.txt plan.txt", share="projects", target=GROUPFOLDER)
            self.assertIsNotNone(self.nc.cache_row(GROUPFOLDER, "files/s/plan.txt"))
            self.assertNotIn("Run command: ", "\n".join(self.quillmere.stdout_lines()))


if __name__ == "__main__":
    unittest.main()
