"""The kit helper itself: its file-cache comparison must see what a scan has not recorded,
or every test that judges by it would pass whatever Nextcloud holds."""

import os
import unittest

from nextcloudkit import start_for_class


class NextcloudKitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)

    def test_a_fresh_instance_holds_its_homes_and_group_folder(self):
        for target in ("alice", "bob", "__groupfolders/1"):
            with self.subTest(target=target):
                self.assertIsNotNone(self.nc.cache_row(target, "files"))
                self.assertEqual(self.nc.tree_differences(target), [])
        self.assertIsNone(self.nc.cache_row("nosuchuser", "files"))

    def test_differences_are_seen_until_a_scan_records_them(self):
        for target, scan in (("alice", ("files:scan", "--path=alice/files")),
                             ("__groupfolders/1", ("groupfolders:scan", "--", "1"))):
            with self.subTest(target=target):
                top = self.nc.files_dir(target)
                self.nc.as_web_user("sh", "-c", f"mkdir -p {top}/k/n && echo one > {top}/k/n/one.txt")
                self.assertIn("files/k/n/one.txt", " ".join(self.nc.tree_differences(target)))
                self.nc.occ(*scan, check=True)
                self.assertEqual(self.nc.tree_differences(target), [])
                self.assertEqual(self.nc.cache_row(target, "files/k/n/one.txt")["size"], 4)

                # A change of size and of mtime alone, and a removal, are each seen.
                self.nc.as_web_user("sh", "-c", f"echo longer > {top}/k/n/one.txt")
                self.assertIn("files/k/n/one.txt: on disk ('file', 7", " ".join(self.nc.tree_differences(target)))
                self.nc.occ(*scan, check=True)
                os.utime(f"{top}/k/n/one.txt", (1704164645, 1704164645))
                self.assertEqual([d.split(":")[0] for d in self.nc.tree_differences(target)], ["files/k/n/one.txt"])
                self.nc.as_web_user("rm", "-r", f"{top}/k")
                self.assertIn("files/k/n/one.txt: in the file cache", " ".join(self.nc.tree_differences(target)))
                self.nc.occ(*scan, check=True)
                self.assertEqual(self.nc.tree_differences(target), [])


if __name__ == "__main__":
    unittest.main()
