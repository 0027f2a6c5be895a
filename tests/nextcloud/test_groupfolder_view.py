"""quillmere on the kit's real Nextcloud: a one-file change in a team folder is scanned through a
member's view of it (files:scan --path=/<member>/files/<mount point>/...), which moves the
folder root's etag and size, so that a sync client polling the root sees it; occ's own lists
give the member and the mount point (nested, with a space, quotes and a non-ASCII letter)."""

import os
import re
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from harness import Service, audit, wait_until  # noqa: E402
from nextcloudkit import start_for_class  # noqa: E402

FOLDER = "__groupfolders/1"
MOUNT = 'Teams/Plan\'s "Ä"'


class GroupFolderViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)
        cls.nc.occ("groupfolders:rename", "1", MOUNT, check=True)
        # bob is in a group of the folder too, read only: alice's full rights come first.
        cls.nc.occ("group:add", "readers", check=True)
        cls.nc.occ("group:adduser", "readers", "bob", check=True)
        cls.nc.occ("groupfolders:group", "1", "readers", "read", check=True)
        cls.nc.as_web_user("sh", "-euc", f"cd '{cls.nc.files_dir(FOLDER)}' && for d in $(seq 1 5); do "
                           "mkdir -p d$d && for f in $(seq 1 40); do echo $d$f > d$d/f$f; done; done")
        cls.nc.occ("groupfolder:scan", "--", "1", check=True)
        # Every occ the service starts, by its arguments.
        cls.starts = os.path.join(cls.nc.root, "occ-starts")
        cls.occ = os.path.join(cls.nc.root, "occ")
        with open(cls.occ, "w") as f:
            f.write("#!/bin/sh\n"
                    f"echo \"$*\" >> '{cls.starts}'\n"
                    f"exec {shutil.which('runuser')} -u www-data -- php '{cls.nc.occ_path}' \"$@\"\n")
        os.chmod(cls.occ, 0o755)

    def test_a_one_file_change_is_scanned_through_a_members_view_and_moves_the_root(self):
        before = self.nc.cache_row(FOLDER, "files")
        self.nc.as_web_user("sh", "-euc", f"echo a new plan > '{self.nc.files_dir(FOLDER)}/d3/new.txt'")
        config = (f"NEXTCLOUD_OCC_COMMAND={self.occ}\nNEXTCLOUD_DATA_DIRECTORY={self.nc.data}\n").encode()
        with Service(config=config, docker=False) as svc:
            svc.send(audit(FOLDER.encode(), b"pwrite_send",
                           os.path.join(self.nc.files_dir(FOLDER), "d3/new.txt").encode()))
            try:
                wait_until(lambda: b"Scan done in " in svc.stdout(), timeout=60, what="the scan's end")
            finally:
                out = svc.stdout().decode(errors="replace")
                err = svc.stderr().decode(errors="replace")
        self.assertEqual(self.nc.tree_differences(FOLDER), [], out + err)
        after = self.nc.cache_row(FOLDER, "files")
        self.assertNotEqual(after["etag"], before["etag"], "the folder root's etag")
        self.assertEqual(after["size"], before["size"] + len("a new plan\n"), "the folder root's size")
        with open(self.starts) as f:
            starts = f.read().splitlines()
        # The folder list, the members of its groups (the most rights first), the one scan.
        self.assertEqual(starts, ["groupfolders:list --output=json", "group:list --output=json -- projects",
                                  "group:list --output=json -- readers",
                                  f"files:scan --path=/alice/files/{MOUNT}/d3/new.txt"], out + err)
        # The scan itself: one file.
        summary = [line for line in out.splitlines() if re.match(r"__groupfolders/1: \| \d", line)]
        self.assertEqual(len(summary), 1, out)
        self.assertEqual([c.strip() for c in summary[0].split("|")[1:3]], ["0", "1"], out)


if __name__ == "__main__":
    unittest.main()
