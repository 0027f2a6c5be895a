"""The companion app's occ quillmere:apply on the real Nextcloud of the kit, judged by the file
cache: renames made on disk keep their file ids (and the shares on them) when the app can
apply them, and fall back to the scan, which sees what is on disk, when it must not."""

import os
import signal
import unittest

import companionapp
from companionapp import ApplyWorker, make_share, show_share
from nextcloudkit import start_for_class


class CompanionAppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)
        companionapp.install(cls.nc)
        cls.worker = ApplyWorker(cls.nc)
        cls.addClassCleanup(cls.worker.close)
        cls.serial = 0

    # Helpers

    def sh(self, target, script):
        """Runs `script` as www-data in the target's files folder, as smbd would change them."""
        self.nc.as_web_user("sh", "-euc", f"cd '{self.nc.files_dir(target)}' && {script}")

    def scan(self, target):
        if target.startswith("__groupfolders/"):
            self.nc.occ("groupfolders:scan", "--", target.split("/")[1], check=True)
        else:
            self.nc.occ("files:scan", f"--path={target}/files", check=True)

    def apply(self, target, renames=(), scope=None):
        type(self).serial += 1
        request = {"id": self.serial, "renames": [{"from": a, "to": b} for a, b in renames]}
        if target.startswith("__groupfolders/"):
            request["groupfolder"] = int(target.split("/")[1])
        else:
            request["user"] = target
        if scope is not None:
            request["scope"] = scope
        answer = self.worker.send(request)
        self.assertEqual(answer["id"], self.serial, answer)
        return answer

    def fileid(self, target, path):
        row = self.nc.cache_row(target, "files/" + path)
        return row and row["fileid"]

    def assertCacheMatchesDisk(self, target):
        self.assertEqual(self.nc.tree_differences(target), [])

    # Cases

    def test_a_rename_keeps_the_file_id_and_changes_the_etags_up_to_the_root(self):
        for target in ("alice", "__groupfolders/1"):
            with self.subTest(target=target):
                self.sh(target, "mkdir -p r1 && echo one > r1/a.txt")
                self.scan(target)
                before = self.fileid(target, "r1/a.txt")
                root_etag = self.nc.etag(target)
                self.sh(target, "mv r1/a.txt r1/b.txt")
                answer = self.apply(target, [("r1/a.txt", "r1/b.txt")], {"folder": "r1", "shallow": True})
                self.assertEqual(answer["outcome"], "succeeded", answer)
                self.assertEqual(answer["applied"], [{"from": "r1/a.txt", "to": "r1/b.txt"}])
                self.assertEqual(answer["fellBack"], [])
                self.assertEqual(self.fileid(target, "r1/b.txt"), before)
                self.assertIsNone(self.nc.cache_row(target, "files/r1/a.txt"))
                self.assertNotEqual(self.nc.etag(target), root_etag)
                self.assertCacheMatchesDisk(target)

    def test_a_rename_that_must_not_be_applied_falls_back_to_the_scan(self):
        files = self.nc.files_dir("alice")
        bob = self.nc.files_dir("bob")
        cases = [
            # (name, set-up before the scan, the change on disk, rename, the reason's words)
            ("source unknown", "mkdir -p f1", "echo new > f1/new.txt && mv f1/new.txt f1/moved.txt",
             ("f1/new.txt", "f1/moved.txt"), "source is not in the file cache"),
            ("target outside the files, by name", "mkdir -p f2 && echo x > f2/x.txt", "rm f2/x.txt",
             ("f2/x.txt", "../files_trashbin/x.txt"), "outside the target's files"),
            ("target outside the files, through a symlink", f"mkdir -p f3 && echo s > f3/s.txt",
             f"ln -s '{bob}' f3/link && mv f3/s.txt f3/link/s.txt",
             ("f3/s.txt", "f3/link/s.txt"), "leads outside the target's files on disk"),
            ("target already in the cache", "mkdir -p f4 && echo a > f4/a.txt && echo bb > f4/b.txt",
             "mv f4/a.txt f4/b.txt", ("f4/a.txt", "f4/b.txt"), "target is already in the file cache"),
            ("target not on disk", "mkdir -p f5 && echo a > f5/a.txt", "rm f5/a.txt",
             ("f5/a.txt", "f5/b.txt"), "target is not on disk"),
        ]
        for name, setup, change, (source, target), reason in cases:
            with self.subTest(name):
                folder = source.split("/")[0]
                self.sh("alice", setup)
                self.scan("alice")
                kept = self.fileid("alice", target) if not target.startswith("..") else None
                self.sh("alice", change)
                answer = self.apply("alice", [(source, target)], {"folder": folder, "shallow": False})
                if name.endswith("symlink"):
                    # Nextcloud's scanner refuses the link itself; the app must not follow it.
                    os.unlink(os.path.join(files, "f3", "link"))
                    self.nc.as_web_user("rm", os.path.join(bob, "s.txt"))
                    self.scan("alice")
                else:
                    self.assertEqual(answer["outcome"], "succeeded", answer)
                self.assertEqual(answer["applied"], [])
                self.assertEqual(len(answer["fellBack"]), 1, answer)
                self.assertIn(reason, answer["fellBack"][0]["reason"])
                # The scan saw what is on disk: the source is gone, a target in the files is there.
                self.assertIsNone(self.nc.cache_row("alice", "files/" + source))
                if kept is not None:
                    self.assertEqual(self.fileid("alice", target), kept, "the old target keeps its own row")
                self.assertCacheMatchesDisk("alice")

    def test_a_rename_to_a_name_nextcloud_would_normalise_is_left_to_the_scan(self):
        nfc, nfd = "caf\u00e9.txt", "cafe\u0301.txt"
        self.sh("alice", "mkdir -p n1 && echo c > n1/plain.txt")
        self.scan("alice")
        # The file Nextcloud can't index goes, so that the cache matches the disk for later cases.
        self.addCleanup(self.scan, "alice")
        self.addCleanup(self.sh, "alice", "rm -r n1")
        self.sh("alice", f"mv n1/plain.txt n1/{nfd}")
        answer = self.apply("alice", [("n1/plain.txt", f"n1/{nfd}")], {"folder": "n1", "shallow": False})
        self.assertEqual(answer["outcome"], "succeeded", answer)
        self.assertEqual(answer["applied"], [], "never answered applied")
        self.assertEqual(len(answer["fellBack"]), 1, answer)
        self.assertIn("not in Unicode NFC", answer["fellBack"][0]["reason"])
        # What the scan makes of it is what occ files:scan makes of it: the name on
        # disk is skipped and no row claims it under another form.
        self.assertIsNone(self.nc.cache_row("alice", f"files/n1/{nfc}"))
        self.assertIsNone(self.nc.cache_row("alice", f"files/n1/{nfd}"))
        self.assertIsNone(self.nc.cache_row("alice", "files/n1/plain.txt"))

    def test_a_folder_moved_keeps_its_id_and_its_childrens(self):
        self.sh("alice", "mkdir -p m1/sub/deep m2 && echo a > m1/sub/a.txt && echo bb > m1/sub/deep/b.txt")
        self.scan("alice")
        ids = {p: self.fileid("alice", p) for p in ("m1/sub", "m1/sub/a.txt", "m1/sub/deep", "m1/sub/deep/b.txt")}
        # Into a folder Nextcloud knows, then on into one made over SMB and not scanned yet.
        self.sh("alice", "mv m1/sub m2/sub")
        answer = self.apply("alice", [("m1/sub", "m2/sub")], {"folder": "", "shallow": False})
        self.assertEqual(answer["outcome"], "succeeded", answer)
        self.assertEqual(len(answer["applied"]), 1, answer)
        self.sh("alice", "mkdir m3 && mv m2/sub m3/sub")
        answer = self.apply("alice", [("m2/sub", "m3/sub")], {"folder": "", "shallow": False})
        self.assertEqual(len(answer["applied"]), 1, answer)
        for path, fileid in ids.items():
            self.assertEqual(self.fileid("alice", path.replace("m1/", "m3/")), fileid, path)
        self.assertCacheMatchesDisk("alice")

    def test_renames_in_a_chain_and_a_swap_keep_their_ids(self):
        self.sh("alice", "mkdir -p c1 && echo a > c1/a && echo x > c1/x && echo y > c1/y")
        self.scan("alice")
        a, x, y = (self.fileid("alice", p) for p in ("c1/a", "c1/x", "c1/y"))
        self.sh("alice", "mv c1/a c1/b && mv c1/b c1/c && mv c1/x c1/t && mv c1/y c1/x && mv c1/t c1/y")
        answer = self.apply("alice", [("c1/a", "c1/b"), ("c1/b", "c1/c"), ("c1/x", "c1/t"), ("c1/y", "c1/x"),
                                      ("c1/t", "c1/y")], {"folder": "c1", "shallow": True})
        self.assertEqual(answer["fellBack"], [], answer)
        self.assertEqual((self.fileid("alice", "c1/c"), self.fileid("alice", "c1/y"),
                          self.fileid("alice", "c1/x")), (a, x, y))
        self.assertCacheMatchesDisk("alice")

    def test_renames_only_scan_nothing_unless_one_falls_back(self):
        # The scan of a burst's first rename would take the later renames, done on disk but
        # not yet sent, for deletes and adds.
        self.sh("alice", "mkdir -p o1 && echo a > o1/a && echo b > o1/b")
        self.scan("alice")
        a, b = self.fileid("alice", "o1/a"), self.fileid("alice", "o1/b")
        self.sh("alice", "mv o1/a o1/a2 && mv o1/b o1/b2")
        type(self).serial += 1
        answer = self.worker.send({"id": self.serial, "user": "alice", "renames": [{"from": "o1/a", "to": "o1/a2"}],
                                   "scope": {"folder": "o1", "shallow": True}, "scan": "ifFellBack"})
        self.assertEqual((answer["outcome"], answer["scanned"], len(answer["applied"])), ("succeeded", None, 1))
        self.assertIsNotNone(self.nc.cache_row("alice", "files/o1/b"), "no scan took b's rename for a delete")
        type(self).serial += 1
        answer = self.worker.send({"id": self.serial, "user": "alice",
                                   "renames": [{"from": "o1/b", "to": "o1/b2"}, {"from": "o1/gone", "to": "o1/x"}],
                                   "scope": {"folder": "o1", "shallow": True}, "scan": "ifFellBack"})
        self.assertEqual(answer["scanned"], {"folder": "o1", "shallow": True})
        self.assertEqual((self.fileid("alice", "o1/a2"), self.fileid("alice", "o1/b2")), (a, b))
        self.assertCacheMatchesDisk("alice")

    def test_a_scan_that_would_take_a_move_not_yet_sent_for_a_delete_waits_when_it_may(self):
        self.sh("alice", "mkdir -p mw/box && echo a > mw/box/a")
        self.scan("alice")
        box, a = self.fileid("alice", "mw/box"), self.fileid("alice", "mw/box/a")
        # The folder made and the move into it; only the mkdir's line has come.
        self.sh("alice", "mkdir mw/into && mv mw/box mw/into/box && echo new > mw/fresh")
        type(self).serial += 1
        answer = self.worker.send({"id": self.serial, "user": "alice", "scope": {"folder": "mw/into", "shallow": False},
                                   "mayWait": True})
        self.assertEqual((answer["outcome"], answer["scanned"]), ("failed", None), answer)
        self.assertEqual(answer["reason"], "A rename may be on its way: mw/into/box")
        self.assertEqual(self.fileid("alice", "mw/box"), box, "nothing was scanned")
        # A new file alone holds nothing back.
        type(self).serial += 1
        answer = self.worker.send({"id": self.serial, "user": "alice", "scope": {"folder": "mw", "shallow": True},
                                   "renames": [{"from": "mw/box", "to": "mw/into/box"}], "mayWait": True})
        self.assertEqual(answer["outcome"], "succeeded", answer)
        self.assertEqual((self.fileid("alice", "mw/into/box"), self.fileid("alice", "mw/into/box/a")), (box, a))
        self.assertCacheMatchesDisk("alice")

    def test_a_rename_followed_by_a_write_to_the_new_name(self):
        self.sh("alice", "mkdir -p w1 && echo short > w1/old.txt && touch -d @1704164645 w1/old.txt")
        self.scan("alice")
        before = self.fileid("alice", "w1/old.txt")
        etag = self.nc.etag("alice", "files/w1/old.txt")
        # The write comes later than the rename on disk: its mtime is not the one Nextcloud knows.
        self.sh("alice", "mv w1/old.txt w1/new.txt && echo 'a longer text than before' > w1/new.txt")
        answer = self.apply("alice", [("w1/old.txt", "w1/new.txt")], {"folder": "w1", "shallow": True})
        self.assertEqual(len(answer["applied"]), 1, answer)
        self.assertEqual(self.fileid("alice", "w1/new.txt"), before)
        self.assertEqual(self.nc.cache_row("alice", "files/w1/new.txt")["size"], 26)
        self.assertNotEqual(self.nc.etag("alice", "files/w1/new.txt"), etag, "sync clients must see the write")
        self.assertCacheMatchesDisk("alice")

    def test_a_share_made_before_the_rename_points_at_the_renamed_file(self):
        self.sh("alice", "mkdir -p s1/in && echo shared > s1/in/doc.txt")
        self.scan("alice")
        file_share = make_share(self.nc, "alice", "s1/in/doc.txt", "bob")
        folder_share = make_share(self.nc, "alice", "s1/in", "bob")
        fileid = self.fileid("alice", "s1/in/doc.txt")
        self.sh("alice", "mv s1/in/doc.txt s1/in/report.txt && mv s1/in s1/out")
        answer = self.apply("alice", [("s1/in/doc.txt", "s1/in/report.txt"), ("s1/in", "s1/out")],
                            {"folder": "s1", "shallow": False})
        self.assertEqual(len(answer["applied"]), 2, answer)
        self.assertEqual(show_share(self.nc, file_share), {"fileId": fileid, "path": "/alice/files/s1/out/report.txt"})
        self.assertEqual(show_share(self.nc, folder_share)["path"], "/alice/files/s1/out")
        self.assertCacheMatchesDisk("alice")

    def test_targets_and_requests_that_cannot_be_scanned_are_answered_unscannable(self):
        cases = [
            ({"id": "u", "user": "nosuchuser"}, "Unknown user nosuchuser"),
            ({"id": "g", "groupfolder": 99}, "Folder not found: 99"),
            ({"id": "n"}, "Invalid request: it names no target"),
            ('{"id": "j", "user": ', "Invalid request: not a JSON object"),
        ]
        for request, reason in cases:
            with self.subTest(reason):
                answer = self.worker.send(request)
                self.assertEqual(answer["outcome"], "unscannable", answer)
                self.assertTrue(answer["reason"].startswith(reason), answer)
        # The worker goes on answering after them.
        self.assertEqual(self.apply("bob")["outcome"], "succeeded")

    def test_a_scope_outside_the_files_scans_the_whole_target_and_a_gone_folder_its_parent(self):
        self.sh("alice", "mkdir -p g1/g2 && echo a > g1/g2/a")
        self.scan("alice")
        self.sh("alice", "rm -r g1/g2 && echo b > g1/b")
        answer = self.apply("alice", scope={"folder": "g1/g2", "shallow": False})
        self.assertEqual(answer["scanned"], {"folder": "g1", "shallow": False})
        self.assertCacheMatchesDisk("alice")
        self.sh("alice", "echo c > g1/c")
        answer = self.apply("alice", scope={"folder": "../bob/files", "shallow": True})
        self.assertEqual(answer["scanned"], {"whole": True})
        self.assertIn("outside", answer["scopeRefused"])
        self.assertCacheMatchesDisk("alice")

    def test_sigterm_ends_an_idle_worker_and_stdin_end_ends_it_too(self):
        idle = ApplyWorker(self.nc)
        self.assertEqual(idle.send({"id": 1, "user": "bob"})["outcome"], "succeeded")
        idle.process.send_signal(signal.SIGTERM)
        idle.process.wait(timeout=60)
        self.assertEqual(idle.process.stdout.read(), "")
        idle.close()
        other = ApplyWorker(self.nc)
        self.assertEqual(other.close(), 0)


if __name__ == "__main__":
    unittest.main()
