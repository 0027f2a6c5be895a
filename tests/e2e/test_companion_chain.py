"""The genuine chain with the companion app: smbclient -> smbd -> journald -> journalctl ->
quillmere (NEXTCLOUD_COMPANION_APP=yes) -> `occ quillmere:apply` of the kit's real Nextcloud,
with the app installed as the README says. Judged by Nextcloud's file cache and its share
manager: a file and a folder renamed over SMB keep their file ids, and a share made before the
rename points at the renamed file. Run through tests/e2e/run.
"""

import os
import sys
import unittest

from samba_chain import (BARE_METAL_OCC_COMMAND, DOCKER_STANDIN, NEXTCLOUD_DATA, REPO, QuillmereRun, SambaChain,
                         enter_chain_for_class, wait_until)
import companionapp  # after samba_chain, which puts tests/nextcloud on the path

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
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

    def step(self, commands):
        self.chain.smbclient("nextcloud", "alice", commands, cwd=self.files)
        try:
            wait_until(lambda: self.nc.tree_matches_disk("alice"), 60, f"the file cache after {commands!r}")
        except AssertionError:
            self.fail(f"after {commands!r}, the file cache is not the disk:\n"
                      + "\n".join(self.nc.tree_differences("alice"))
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
            self.step("mkdir c/into; rename c/box c/into/box")
            self.assertEqual((self.fileid("c/into/box"), self.fileid("c/into/box/inner.txt")), (box, inner))

            # Writes and deletes land as they do without the app.
            etag = self.nc.etag("alice")
            self.step("cd c; put report.txt renamed.txt")
            self.assertNotEqual(self.nc.etag("alice"), etag)
            self.assertEqual(self.fileid("c/renamed.txt"), report)
            self.step("cd c; del renamed.txt; deltree into")
            self.assertIn("Send to quillmere:apply: ", "\n".join(self.quillmere.stdout_lines()))
            self.assertNotIn("Run command: ", "\n".join(self.quillmere.stdout_lines()))


if __name__ == "__main__":
    unittest.main()
