"""Scans scoped to the changed entry or folder (NEXTCLOUD_DATA_DIRECTORY),
through the real binary: the watcher's scope of each line, lines that change
nothing and mark nothing, the folding of scopes while a scan runs, a failed
scan's retry, the stderr lines for lines without a path and for a prefix
that lacks a field, and the commands that stay as they were."""

import os
import random
import re
import shutil
import sys
import time
import unittest

from harness import DOCKER_STANDIN, Service, audit, groupfolder_scan, user_scan, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nextcloud"))
from nextcloudkit import WEB_USER, start_for_class  # noqa: E402

DATA = b"/srv/nextcloud/data"
# Empty lists keep the start-up quiet on stderr.
BASE_CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
CONFIG = BASE_CONFIG + b"NEXTCLOUD_DATA_DIRECTORY=" + DATA + b"\n"
NO_PATH = b"No path under NEXTCLOUD_DATA_DIRECTORY, scanning the whole storage of: "
SHORT_PREFIX = (b"full_audit:prefix has fewer than four fields: make it end in the target, as in "
                b"full_audit:prefix = %U|%I|%m|%U; the fourth field of this line is the operation: ")


def files(user=b"alice", data=DATA):
    """F: where smbd's paths show the user's Nextcloud files."""
    return data + b"/" + user + b"/files"


def scoped_scan(path: bytes, shallow=False):
    return user_scan(path) + ([b"--shallow"] if shallow else [])


def line(user, fields):
    """An audit line for `user` whose fields after the prefix are `fields`."""
    return b"Dec 22 02:10:24 host smbd_audit[3799]: u|127.0.0.1|pc|" + user + b"|" + fields


def write(user, path):
    return audit(user, b"pwrite_send", files(user) + path)


def argvs(svc, finished_only=False):
    return [s.argv for s in svc.scans(finished_only)]


ENDED = b"Journal stream ended: journalctl -u smbd --since now -f --all\n"


def settle(svc, count, timeout=15):
    """Waits for `count` finished scans, then ends the journal: the service
    runs what is still pending and exits, so that a scan too many shows.
    Its stderr then ends with ENDED."""
    svc.wait_for_scans(count, timeout=timeout)
    svc.end_journal()
    assert svc.wait_exit() == 75, "the service ends with the journal"
    return svc.scans()


def errors(svc):
    """The service's stderr up to the line that says the journal ended."""
    err = svc.stderr()
    return err[:-len(ENDED)] if err.endswith(ENDED) else err


def hold_scans(svc):
    """Makes every scan run until the file whose path this returns exists."""
    release = os.path.join(svc.workdir, "release")
    svc.script_docker(f"* await {release}")
    return release


class OneLineTest(unittest.TestCase):
    def test_each_line_scans_what_it_changed(self):
        # One user per case: their scans run side by side.
        F = files
        cases = [
            # user, operation and fields, expected argv
            (b"write", b"pwrite_send|ok|" + F(b"write") + b"/Docs/a.txt", scoped_scan(b"/write/files/Docs/a.txt")),
            (b"create", b"create_file|ok|0x12019f|file|overwrite_if|" + F(b"create") + b"/Docs/a.txt",
             scoped_scan(b"/create/files/Docs/a.txt")),
            (b"times", b"fntimes|ok|" + F(b"times") + b"/Docs/a.txt|Thu Jan  1 00:00:01 1970 UTC|"
             b"Thu Jan  1 00:00:01 1970 UTC|Thu Dec 24 21:00:57 2026 UTC|Thu Jan  1 00:00:01 1970 UTC",
             scoped_scan(b"/times/files/Docs/a.txt")),
            (b"top", b"pwrite_send|ok|" + F(b"top") + b"/r.txt", scoped_scan(b"/top/files/r.txt")),
            (b"mkdir", b"mkdirat|ok|" + F(b"mkdir") + b"/a/b/c", scoped_scan(b"/mkdir/files/a/b/c")),
            (b"delete", b"unlinkat|ok|" + F(b"delete") + b"/Docs/a.txt", scoped_scan(b"/delete/files/Docs", True)),
            # A rename: the old name's folder shallow and the new name.
            (b"across", b"renameat|ok|" + F(b"across") + b"/Docs/x/a.txt|" + F(b"across") + b"/Docs/y/a.txt",
             [scoped_scan(b"/across/files/Docs/y/a.txt"), scoped_scan(b"/across/files/Docs/x", True)]),
            (b"within", b"renameat|ok|" + F(b"within") + b"/Docs/a.txt|" + F(b"within") + b"/Docs/b.txt",
             [scoped_scan(b"/within/files/Docs/b.txt"), scoped_scan(b"/within/files/Docs", True)]),
            (b"hostile", b"pwrite_send|ok|" + F(b"hostile") + b"/it's \"a\" $(touch pwned) `touch pwned`/f g",
             scoped_scan(b"/hostile/files/it's \"a\" $(touch pwned) `touch pwned`/f g")),
            (b"option", b"pwrite_send|ok|" + F(b"option") + b"/--all", scoped_scan(b"/option/files/--all")),
            # Paths that could leave her files or name a folder twice.
            (b"dotdot", b"pwrite_send|ok|" + F(b"dotdot") + b"/Docs/../../bob/files/a", user_scan(b"dotdot")),
            (b"slashes", b"pwrite_send|ok|" + F(b"slashes") + b"//a.txt", user_scan(b"slashes")),
            (b"dot", b"mkdirat|ok|" + F(b"dot") + b"/./a", user_scan(b"dot")),
        ]
        with Service(CONFIG) as svc:
            svc.send(*[line(user, fields) for user, fields, _ in cases])
            expected = [argv for _, _, scans in cases for argv in (scans if isinstance(scans[0], list) else [scans])]
            scans = settle(svc, len(expected))
            self.assertCountEqual([s.argv for s in scans], expected)
            self.assertFalse(os.path.exists(os.path.join(svc.workdir, "pwned")))
            self.assertEqual(errors(svc), b"", "every line had a path field")
            runs = svc.stdout_lines()
            self.assertIn(b"Run command: docker exec --user www-data web /var/www/html/occ files:scan "
                          b"--path='/write/files/Docs/a.txt'", runs)
            self.assertIn(b"Run command: docker exec --user www-data web /var/www/html/occ files:scan "
                          b"--path='/delete/files/Docs' --shallow", runs)
            self.assertIn(b"Run command: docker exec --user www-data web /var/www/html/occ files:scan "
                          b"--path='/across/files/Docs/y/a.txt' && docker exec --user www-data web "
                          b"/var/www/html/occ files:scan --path='/across/files/Docs/x' --shallow", runs)
            self.assertIn(b"Run command: docker exec --user www-data web /var/www/html/occ files:scan "
                          b"--path='dotdot'", runs)

    def test_a_trailing_slash_in_the_setting_is_ignored(self):
        for setting in (DATA + b"/", DATA + b"///"):
            with self.subTest(setting=setting), \
                    Service(BASE_CONFIG + b"NEXTCLOUD_DATA_DIRECTORY=" + setting + b"\n") as svc:
                svc.send(write(b"alice", b"/Docs/a.txt"))
                self.assertEqual([s.argv for s in settle(svc, 1)], [scoped_scan(b"/alice/files/Docs/a.txt")])
                self.assertEqual(errors(svc), b"")

    def test_group_folders_keep_their_command(self):
        with Service(CONFIG) as svc:
            svc.send(audit(b"__groupfolders/4", b"pwrite_send", DATA + b"/__groupfolders/4/Docs/a.txt"),
                     audit(b"__groupfolders/5", b"mkdirat", b"/srv/elsewhere/x"))
            self.assertCountEqual([s.argv for s in settle(svc, 2)],
                                  [groupfolder_scan(b"4"), groupfolder_scan(b"5")])
            self.assertEqual(errors(svc), b"", "a group folder's line needs no path")

    def test_without_the_setting_every_command_is_as_before(self):
        lines = [write(b"alice", b"/Docs/a.txt"),
                 audit(b"bob", b"renameat", files(b"bob") + b"/a|" + files(b"bob") + b"/b/c"),
                 audit(b"carol"),
                 audit(b"__groupfolders/4", b"mkdirat", DATA + b"/__groupfolders/4/x")]
        # A directory of only slashes would be the root: scoped scans stay off.
        for setting in (None, b"/"):
            config = BASE_CONFIG if setting is None else BASE_CONFIG + b"NEXTCLOUD_DATA_DIRECTORY=/\n"
            with self.subTest(setting=setting), Service(config) as svc:
                svc.send(*lines)
                self.assertCountEqual([s.argv for s in settle(svc, 4)],
                                      [user_scan(b"alice"), user_scan(b"bob"), user_scan(b"carol"),
                                       groupfolder_scan(b"4")])
                runs = sorted(l for l in svc.stdout_lines() if l.startswith(b"Run command: "))
                self.assertEqual(runs, [
                    b"Run command: docker exec --user www-data web /var/www/html/occ files:scan --path='alice'",
                    b"Run command: docker exec --user www-data web /var/www/html/occ files:scan --path='bob'",
                    b"Run command: docker exec --user www-data web /var/www/html/occ files:scan --path='carol'",
                    b"Run command: docker exec --user www-data web /var/www/html/occ groupfolder:scan -- '4'",
                ])
                self.assertEqual(errors(svc), b"")


def browsing(user, data=DATA):
    """What smbd logs for ls, cd and get: opens, listings, reads and closes."""
    top = data + b"/" + user + b"/files"
    return [line(user, b"create_file|ok|0x81|dir|open|" + top),
            line(user, b"readdir|ok|"),
            line(user, b"close|ok|" + top),
            line(user, b"create_file|ok|0x120089|file|open|" + top + b"/seen.txt"),
            line(user, b"pread_send|ok|" + top + b"/seen.txt"),
            line(user, b"pread_recv|ok|" + top + b"/seen.txt"),
            line(user, b"create_file|ok|0x10000|file|open|" + top + b"/seen.txt")]


class ReadingTest(unittest.TestCase):
    def test_lines_that_change_nothing_mark_nothing(self):
        with Service(CONFIG) as svc:
            svc.send(*browsing(b"alice"), *browsing(b"__groupfolders/4"), write(b"bob", b"/after.txt"))
            # bob's line came last: once it is scanned, the reads before it were read.
            self.assertEqual([s.argv for s in settle(svc, 1)], [scoped_scan(b"/bob/files/after.txt")])
            finds = [l for l in svc.stdout_lines() if l.startswith(b"User find: ")]
            self.assertEqual(finds, [b"User find: bob"])
            self.assertNotIn(b"User added the list: alice", svc.stdout_lines())
            self.assertEqual(errors(svc), b"")

    def test_without_the_setting_every_line_marks_as_before(self):
        with Service(BASE_CONFIG) as svc:
            # Held, the first scan folds every line read while it runs into
            # one more; how many lines come before it starts is up to the
            # machine.
            release = hold_scans(svc)
            lines = browsing(b"alice")
            svc.send(*lines)
            svc.wait_for_stdout(b"User find: alice", count=len(lines))
            open(release, "w").close()
            scans = [s.argv for s in settle(svc, 1)]
            self.assertIn(len(scans), (1, 2), scans)
            self.assertEqual(scans, [user_scan(b"alice")] * len(scans))
            self.assertEqual(svc.stdout_lines().count(b"User find: alice"), len(lines), "every line marks")


class ShortPrefixTest(unittest.TestCase):
    def test_an_operation_in_the_fourth_field_is_reported_once_and_still_scanned(self):
        # full_audit:prefix = %U|%I|%m: the operation is the fourth field.
        def short(fields):
            return b"Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|" + fields
        lines = [short(b"create_file|ok|0x12019f|file|overwrite_if|" + files() + b"/a.txt"),
                 short(b"pwrite_send|ok|" + files() + b"/a.txt"),
                 short(b"create_file|ok|0x81|dir|open|" + files())]
        for config in (BASE_CONFIG, CONFIG):
            with self.subTest(config=config), Service(config) as svc:
                svc.send(*lines)
                svc.wait_for_stdout(b"User find: pwrite_send")
                svc.wait_for_stdout(b"User find: create_file", count=2)
                # Her paths are no paths of these "users": their whole storage.
                self.assertEqual({tuple(s.argv) for s in settle(svc, 2)},
                                 {tuple(user_scan(b"create_file")), tuple(user_scan(b"pwrite_send"))})
                self.assertEqual(svc.stderr().count(SHORT_PREFIX), 1, svc.stderr())
                self.assertTrue(svc.stderr().startswith(SHORT_PREFIX + b"create_file\n"), svc.stderr())


class NoPathTest(unittest.TestCase):
    def test_a_line_without_a_path_scans_the_whole_target_and_says_so_once(self):
        with Service(CONFIG) as svc:
            # A mistyped data directory: smbd's paths lie elsewhere.
            svc.send(audit(b"alice", path=b"/srv/nextcloud/dat/alice/files/a.txt"),
                     audit(b"bob", b"offload_write_send", b""),
                     audit(b"alice", path=b"/srv/share/b.txt"))
            svc.wait_for_stdout(b"User find: alice", count=2)
            svc.wait_for_scans(2)
            svc.send(audit(b"alice", path=b"/srv/share/c.txt"), audit(b"bob", b"unlinkat", b"/tmp/x"))
            svc.wait_for_stdout(b"User find: bob", count=2)
            wait_until(lambda: argvs(svc, finished_only=True).count(user_scan(b"alice")) >= 2 and
                       argvs(svc, finished_only=True).count(user_scan(b"bob")) >= 2,
                       timeout=15, what="the second round of scans")
            self.assertEqual(set(map(tuple, argvs(svc))), {tuple(user_scan(b"alice")), tuple(user_scan(b"bob"))})
            self.assertEqual(errors(svc), NO_PATH + b"alice\n" + NO_PATH + b"bob\n")

            # Her next line with a path is scoped again, and says nothing.
            svc.send(write(b"alice", b"/Docs/a.txt"))
            wait_until(lambda: scoped_scan(b"/alice/files/Docs/a.txt") in argvs(svc, True),
                       timeout=15, what="her scoped scan")
            scans = settle(svc, 5)
            self.assertEqual(set(map(tuple, [s.argv for s in scans])),
                             {tuple(user_scan(b"alice")), tuple(user_scan(b"bob")),
                              tuple(scoped_scan(b"/alice/files/Docs/a.txt"))})
            self.assertEqual(errors(svc), NO_PATH + b"alice\n" + NO_PATH + b"bob\n")

    def test_a_bad_component_scans_the_whole_target_without_the_line(self):
        # Such a line has a path field: the setting is right, the path is not one to trust.
        with Service(CONFIG) as svc:
            svc.send(write(b"alice", b"/Docs/../a.txt"))
            self.assertEqual([s.argv for s in settle(svc, 1)], [user_scan(b"alice")])
            self.assertEqual(errors(svc), b"")


class FoldingTest(unittest.TestCase):
    def fold_during_a_scan(self, *meanwhile, further=1):
        """Scans alice's Docs/a.txt, sends `meanwhile` while that scan runs,
        and returns the scans once the one further pass (`further` scans) has
        ended."""
        with Service(CONFIG) as svc:
            release = hold_scans(svc)
            svc.send(write(b"alice", b"/Docs/a.txt"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(*meanwhile)
            svc.wait_for_stdout(b"User find: alice", count=1 + len(meanwhile))
            self.assertEqual(svc.scans(finished_only=True), [], "the lines came during the first scan")
            open(release, "w").close()
            scans = settle(svc, 1 + further)
            self.assertEqual(errors(svc), b"")
            self.assertEqual(scans[0].argv, scoped_scan(b"/alice/files/Docs/a.txt"))
            self.assertGreaterEqual(scans[-1].start, scans[0].end, "one scan of her at a time")
            return scans

    def test_changes_in_two_folders_are_each_scanned_never_their_common_folder(self):
        scans = self.fold_during_a_scan(write(b"alice", b"/Docs/Reports/q1.txt"),
                                        audit(b"alice", b"mkdirat", files() + b"/Docs/Letters/2026"),
                                        write(b"alice", b"/Docs/Reports/q2.txt"), further=2)
        self.assertEqual([s.argv for s in scans[1:]], [scoped_scan(b"/alice/files/Docs/Reports", shallow=True),
                                                       scoped_scan(b"/alice/files/Docs/Letters/2026")])

    def test_entries_in_folders_of_like_names_are_each_scanned(self):
        scans = self.fold_during_a_scan(write(b"alice", b"/Doc/a.txt"), write(b"alice", b"/Docs/b.txt"), further=2)
        self.assertEqual([s.argv for s in scans[1:]], [scoped_scan(b"/alice/files/Docs/b.txt"),
                                                       scoped_scan(b"/alice/files/Doc/a.txt")])

    def test_changes_in_one_folder_fold_into_one_shallow_scan(self):
        scans = self.fold_during_a_scan(*[write(b"alice", b"/Photos/%d.jpg" % i) for i in range(10)])
        self.assertEqual([s.argv for s in scans[1:]], [scoped_scan(b"/alice/files/Photos", shallow=True)])

    def test_a_line_without_a_path_makes_the_folded_scan_whole(self):
        with Service(CONFIG) as svc:
            release = hold_scans(svc)
            svc.send(write(b"alice", b"/Docs/a.txt"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(write(b"alice", b"/Docs/b.txt"), audit(b"alice", b"pwrite_send", b"/elsewhere/x"),
                     write(b"alice", b"/Docs/c.txt"))
            svc.wait_for_stdout(b"User find: alice", count=4)
            open(release, "w").close()
            self.assertEqual([s.argv for s in settle(svc, 2)],
                             [scoped_scan(b"/alice/files/Docs/a.txt"), user_scan(b"alice")])
            self.assertEqual(errors(svc), NO_PATH + b"alice\n")


# A docker that fails its first invocation, after recording it and taking as
# long as a scan, and then behaves like the stand-in.
FAIL_FIRST_DOCKER = f"""#!/bin/sh
if mkdir "$QUILLMERE_DOCKER_LOG.failed-once" 2>/dev/null; then
  QUILLMERE_DOCKER_STATUS=3
  export QUILLMERE_DOCKER_STATUS
fi
exec {DOCKER_STANDIN} "$@"
"""


class FailedScanTest(unittest.TestCase):
    def failing_first(self):
        svc = Service(CONFIG, docker_sleep=1, docker=False)
        path = os.path.join(svc.bindir, "docker")
        with open(path, "w") as f:
            f.write(FAIL_FIRST_DOCKER)
        os.chmod(path, 0o755)
        return svc

    def test_the_retry_keeps_the_failed_scans_scope(self):
        with self.failing_first() as svc:
            svc.send(write(b"alice", b"/Docs/Reports/q1.txt"))
            scans = settle(svc, 2, timeout=20)
            entry = scoped_scan(b"/alice/files/Docs/Reports/q1.txt")
            self.assertEqual([s.argv for s in scans], [entry, entry])
            self.assertGreaterEqual(scans[1].start - scans[0].end, 900_000_000, "the retry waits its second")
            self.assertEqual(errors(svc), b"Scan failed (exited with status 3), retry in 1 s: alice\n")

    def test_the_retry_adds_what_came_meanwhile(self):
        with self.failing_first() as svc:
            svc.send(write(b"alice", b"/Docs/Reports/q1.txt"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(write(b"alice", b"/Docs/Letters/l.txt"))
            svc.wait_for_stdout(b"User find: alice", count=2)
            self.assertEqual(svc.scans(finished_only=True), [], "the line came during the failing scan")
            scans = settle(svc, 3, timeout=20)
            self.assertEqual([s.argv for s in scans], [scoped_scan(b"/alice/files/Docs/Reports/q1.txt"),
                                                       scoped_scan(b"/alice/files/Docs/Reports/q1.txt"),
                                                       scoped_scan(b"/alice/files/Docs/Letters/l.txt")])
            self.assertEqual(errors(svc), b"Scan failed (exited with status 3), retry in 1 s: alice\n")

    def test_a_line_during_the_retry_wait_joins_the_retry(self):
        with self.failing_first() as svc:
            svc.send(write(b"alice", b"/Docs/a.txt"))
            wait_until(lambda: b"Scan failed" in svc.stderr(), timeout=15, what="the failed scan")
            svc.send(write(b"alice", b"/Photos/b.jpg"))
            svc.wait_for_stdout(b"User find: alice", count=2)
            scans = settle(svc, 3, timeout=20)
            self.assertEqual([s.argv for s in scans], [scoped_scan(b"/alice/files/Docs/a.txt"),
                                                       scoped_scan(b"/alice/files/Photos/b.jpg"),
                                                       scoped_scan(b"/alice/files/Docs/a.txt")])


class AuditedTree:
    """Random changes to a real tree, each rendered as the lines smbd 4.17
    writes for it under the example's audited operations (with the opens
    and reads around them), as the unit property test renders them."""

    NAMES = ["Doc", "Docs", "a", "a b", "it's", "x"]
    TIMES = b"|Thu Jan  1 00:00:01 1970 UTC|Thu Jan  1 00:00:01 1970 UTC|Thu Dec 24 21:00:57 2026 UTC|x"

    def __init__(self, files, seed):
        self.files = files
        self.random = random.Random(seed)
        self.lines = []

    def line(self, fields):
        self.lines.append(line(b"alice", fields))

    def entries(self, folders=True, files=True):
        found = [self.files] if folders else []
        for root, dirs, names in os.walk(self.files):
            if folders:
                found += [os.path.join(root, d) for d in dirs]
            if files:
                found += [os.path.join(root, n) for n in names]
        return sorted(found)

    def fresh(self, folder):
        for suffix in range(1000):
            path = os.path.join(folder, self.random.choice(self.NAMES) + (str(suffix) if suffix else ""))
            if not os.path.exists(path):
                return path

    def step(self):
        getattr(self, self.random.choice(["put", "put", "rewrite", "times", "mkdir", "rename", "rename",
                                          "remove", "browse"]))()

    def put(self):
        folder = self.random.choice(self.entries(files=False))
        path = self.fresh(folder)
        with open(path, "w") as f:
            f.write("x" * self.random.randrange(1, 50))
        self.line(b"create_file|ok|0x81|dir|open|" + folder.encode())
        self.line(b"create_file|ok|0x12019f|file|overwrite_if|" + path.encode())
        self.line(b"pwrite_send|ok|" + path.encode())
        self.line(b"pwrite_recv|ok|" + path.encode())
        self.line(b"fntimes|ok|" + path.encode() + self.TIMES)

    def rewrite(self):
        files = self.entries(folders=False)
        if not files:
            return self.put()
        path = self.random.choice(files)
        with open(path, "w") as f:
            f.write("y" * self.random.randrange(1, 50))
        self.line(b"ftruncate|ok|" + path.encode())
        self.line(b"create_file|ok|0x12019f|file|overwrite_if|" + path.encode())
        self.line(b"pwrite_send|ok|" + path.encode())

    def times(self):
        # A file's times, as a copy that keeps them sets them. (A folder's
        # new mtime makes a later shallow scan of its parent leave it at -1:
        # docs/scoped-scans.md, known limits.)
        files = self.entries(folders=False)
        if not files:
            return self.put()
        path = self.random.choice(files)
        stamp = self.random.randrange(10 ** 9, 2 * 10 ** 9)
        os.utime(path, (stamp, stamp))
        self.line(b"create_file|ok|0x100|file|open|" + path.encode())
        self.line(b"fntimes|ok|" + path.encode() + self.TIMES)

    def mkdir(self):
        path = self.fresh(self.random.choice(self.entries(files=False)))
        os.mkdir(path)
        self.line(b"mkdirat|ok|" + path.encode())
        self.line(b"create_file|ok|0x80|dir|create|" + path.encode())

    def rename(self):
        movable = self.entries()[1:]
        if not movable:
            return self.mkdir()
        source = self.random.choice(movable)
        into = [f for f in self.entries(files=False) if f != source and not f.startswith(source + "/")]
        target = self.fresh(os.path.dirname(source) if self.random.random() < 0.5 else self.random.choice(into))
        os.rename(source, target)
        self.line(b"create_file|ok|0x10000|file|open|" + source.encode())
        self.line(b"renameat|ok|" + source.encode() + b"|" + target.encode())

    def remove(self):
        doomed = self.entries()[1:]
        if not doomed:
            return self.put()
        victim = self.random.choice(doomed)
        gone = [victim] + ([e for e in self.entries() if e.startswith(victim + "/")] if os.path.isdir(victim) else [])
        for entry in sorted(gone, reverse=True):  # children sort after their folder
            kind = b"dir" if os.path.isdir(entry) else b"file"
            self.line(b"create_file|ok|0x10000|" + kind + b"|open|" + entry.encode())
            os.rmdir(entry) if kind == b"dir" else os.unlink(entry)
            self.line(b"unlinkat|ok|" + entry.encode())

    def browse(self):
        folder = self.random.choice(self.entries(files=False))
        self.line(b"create_file|ok|0x81|dir|open|" + folder.encode())
        for path in self.entries(folders=False)[:2]:
            self.line(b"create_file|ok|0x120089|file|open|" + path.encode())
            self.line(b"pread_send|ok|" + path.encode())


class NextcloudPropertyTest(unittest.TestCase):
    """Random sequences of changes on the kit's real Nextcloud: after the scans
    that quillmere runs for their lines, Nextcloud's file cache holds exactly
    what is on disk, every folder sized (none at -1)."""

    @classmethod
    def setUpClass(cls):
        cls.nc = start_for_class(cls)

    def scanning(self):
        """A service whose occ is the kit's, through a wrapper that counts the
        scans that ended; and a function that sends lines and waits until
        every scan they caused has ended. One service serves many steps, so
        that what one scan leaves for the next (a folder that gained a name)
        is carried as in production."""
        done = os.path.join(self.nc.root, f"scans-done-{time.monotonic_ns()}")
        wrapper = done + ".occ"
        occ = " ".join(shutil.which(word) or word for word in self.nc.occ_argv())
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n{occ} "$@"\nstatus=$?\necho "$status" >> {done}\nexit $status\n')
        os.chmod(wrapper, 0o755)
        config = (BASE_CONFIG + b"NEXTCLOUD_OCC_COMMAND=" + wrapper.encode() + b"\n" +
                  b"NEXTCLOUD_DATA_DIRECTORY=" + self.nc.data.encode() + b"\n")
        svc = Service(config, docker=False)
        steps = [0]

        def ended():
            try:
                with open(done) as f:
                    return len(f.read().split())
            except FileNotFoundError:
                return 0

        def scan(lines):
            """Sends `lines` and returns the scans they ran once all have ended."""
            files = self.nc.files_dir("alice")
            for root, dirs, names in os.walk(files):
                for name in dirs + names:
                    shutil.chown(os.path.join(root, name), WEB_USER, WEB_USER)
            # bob's scan shows that every line before it was read: the watcher
            # reads in order. Then every scan must have ended, with none
            # started for a while.
            steps[0] += 1
            sentinel = f"/bob/files/seen-{steps[0]}".encode()
            self.nc.as_web_user("touch", self.nc.data + sentinel.decode())
            before = len(svc.stdout_lines())
            svc.send(*lines, line(b"bob", b"pwrite_send|ok|" + self.nc.data.encode() + sentinel))
            last = {"state": None, "since": 0.0}

            def quiet():
                runs = [l for l in svc.stdout_lines() if l.startswith(b"Run command: ")]
                # One command may run occ more than once, one scan each.
                state = (sum(l.count(b" files:scan ") for l in runs), ended())
                if state != last["state"]:
                    last.update(state=state, since=time.monotonic())
                seen = any(l.endswith(b"--path='" + sentinel + b"'") for l in runs)
                return seen and state[0] == state[1] and time.monotonic() - last["since"] > 1.0

            wait_until(quiet, 120, f"the scans of step {steps[0]}")
            return [l for l in svc.stdout_lines()[before:]
                    if l.startswith(b"Run command: ") and (b" --path='/alice/" in l or l.endswith(b"--path='alice'"))]

        return svc, scan

    def test_a_folder_that_gained_a_file_is_sized_after_a_delete_beside_it(self):
        F = self.nc.files_dir("alice").encode()
        svc, scan = self.scanning()
        with svc:
            os.makedirs(F + b"/P/c")
            with open(F + b"/P/z", "w") as f:
                f.write("z")
            scan([line(b"alice", b"mkdirat|ok|" + F + b"/P")])
            with open(F + b"/P/c/new.txt", "w") as f:
                f.write("quarterly numbers")
            runs = scan([line(b"alice", b"create_file|ok|0x12019f|file|overwrite_if|" + F + b"/P/c/new.txt"),
                         line(b"alice", b"pwrite_send|ok|" + F + b"/P/c/new.txt")])
            self.assertTrue(runs and all(r.endswith(b"--path='/alice/files/P/c/new.txt'") for r in runs), runs)
            os.unlink(F + b"/P/z")
            # A shallow scan of P alone would leave c at size -1: c's own
            # shallow scan comes first.
            runs = scan([line(b"alice", b"unlinkat|ok|" + F + b"/P/z")])
            self.assertEqual(len(runs), 1, runs)
            self.assertEqual(re.findall(rb"--path='([^']*)'( --shallow)?", runs[0]),
                             [(b"/alice/files/P/c", b" --shallow"), (b"/alice/files/P", b" --shallow")])
            self.assertEqual(self.nc.tree_differences("alice"), [])

    def test_the_file_cache_equals_the_disk_after_random_sequences(self):
        files = self.nc.files_dir("alice")
        shallow = entry = 0
        svc, scan = self.scanning()
        # From empty files, whatever the class's other tests left.
        shutil.rmtree(files)
        os.mkdir(files)
        shutil.chown(files, WEB_USER, WEB_USER)
        self.nc.occ("files:scan", "--path=alice", check=True)
        with svc:
            for sequence in range(12):
                tree = AuditedTree(files, 20261224 + sequence)
                for _ in range(1 + sequence % 5):
                    tree.step()
                runs = scan(tree.lines)
                shown = (b"\n".join(tree.lines + runs) + b"\n" + svc.stderr()).decode(errors="replace")
                with self.subTest(sequence=sequence):
                    self.assertFalse(any(l.endswith(b"--path='alice'") for l in runs), shown)
                    shallow += sum(l.endswith(b"--shallow") for l in runs)
                    # A scan of one file: its path is a file on disk.
                    paths = [l.split(b"--path='", 1)[1].split(b"'", 1)[0] for l in runs]
                    entry += sum(os.path.isfile(self.nc.data.encode() + p) for p in paths)
                    self.assertEqual(self.nc.tree_differences("alice"), [], shown)
        # Not trivially wide: files are scanned as themselves (how many
        # folders are scanned shallow depends on what earlier scans left).
        self.assertGreater(entry, 0, f"no scan was of one file ({shallow} shallow)")


if __name__ == "__main__":
    unittest.main()
