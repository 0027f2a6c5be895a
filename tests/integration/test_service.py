"""The whole service, driven from outside through its journal and its docker."""

import os
import re
import shutil
import time
import unittest

from harness import Service, audit, groupfolder_scan, user_scan, wait_until

CONFIG = (b"NEXTCLOUD_CONTAINER_NAME=web\n"
          b"NEXTCLOUD_USERS=alice bob\n"
          b"NEXTCLOUD_GROUPFOLDER_IDS=4\n")


class RealJournalTest(unittest.TestCase):
    def test_user_and_groupfolder_end_to_end(self):
        with Service(CONFIG, journal="real") as svc:
            svc.wait_for_stdout(b"User added the list: __groupfolders/4")
            svc.wait_following()
            svc.send(audit(b"alice"), audit(b"__groupfolders/4", op=b"mkdirat"))
            svc.wait_for_scans(2)
            self.assertCountEqual([s.argv for s in svc.scans()],
                                  [user_scan(b"alice"), groupfolder_scan(b"4")])
            # A loop turn's lines go out at its end, after the scans it started.
            for command in (b"files:scan --path='alice'", b"groupfolder:scan -- '4'"):
                svc.wait_for_stdout(b"Run command: docker exec --user www-data web /var/www/html/occ " + command)
            self.assertEqual(svc.stdout_lines(), [
                b"NEXTCLOUD_CONTAINER_NAME=web",
                b"NEXTCLOUD_USERS=alice bob",
                b"NEXTCLOUD_GROUPFOLDER_IDS=4",
                b"",
                b"Config file loaded successfuly",
                b"User added the list: alice",
                b"User added the list: bob",
                b"User added the list: __groupfolders/4",
            ] + svc.stdout_lines()[8:])
            journal_output = svc.stdout_lines()[8:]
            self.assertIn(b"User find: alice", journal_output)
            self.assertIn(b"User find: __groupfolders/4", journal_output)
            self.assertIn(b"Run command: docker exec --user www-data web /var/www/html/occ files:scan "
                          b"--path='alice'", journal_output)
            self.assertIn(b"Run command: docker exec --user www-data web /var/www/html/occ groupfolder:scan "
                          b"-- '4'", journal_output)
            self.assertEqual(svc.stderr(), b"")


class FifoJournalTest(unittest.TestCase):
    def test_unknown_target_is_announced_then_found_and_scanned(self):
        with Service(CONFIG) as svc:
            svc.send(audit(b"carol"))
            svc.wait_for_scans(1)
            svc.wait_for_stdout(b"User find: carol")
            lines = svc.stdout_lines()
            self.assertLess(lines.index(b"User added the list: carol"), lines.index(b"User find: carol"))
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"carol")])

    def test_line_terminator_is_not_part_of_the_name(self):
        with Service(CONFIG) as svc:
            svc.send(b"a|b|c|bob")
            svc.wait_for_scans(1)
            svc.wait_for_stdout(b"User find: bob")
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"bob")])
            lines = svc.stdout_lines()
            self.assertEqual(lines.count(b"User added the list: bob"), 1)
            self.assertIn(b"User find: bob", lines)
            self.assertNotIn(b"", lines[5:], "no blank line after the seeding")

    def test_carriage_return_stays_in_the_name(self):
        with Service(CONFIG) as svc:
            svc.send(b"a|b|c|bob\r")
            svc.wait_for_scans(1)
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"bob\r")])

    def test_lines_without_four_fields_are_ignored(self):
        with Service(CONFIG) as svc:
            svc.wait_for_stdout(b"User added the list: __groupfolders/4")
            before = svc.stdout()
            svc.send(b"no bar here", b"a|b", b"a|b|c", b"a|b|c|", b"|||")
            svc.send(audit(b"alice"))
            svc.wait_for_scans(1)
            svc.wait_for_stdout(b"User find: alice")
            wait_until(lambda: b"Scan done in " in svc.stdout(), what="the scan's result line")
            # Only alice's line left a trace. The watcher's "User find" and
            # the dispatcher's "Run command" come from two threads, in no
            # promised order.
            self.assertCountEqual([re.sub(rb"in [0-9.]+ s", b"in N s", l)
                                   for l in svc.stdout()[len(before):].split(b"\n")[:-1]], [
                b"User find: alice",
                b"Run command: docker exec --user www-data web /var/www/html/occ files:scan --path='alice'",
                b"Scan done in N s: alice"])
            # At the journal's end the service runs what is pending and exits:
            # the seeded bob and group folder 4, named by no line, were never
            # scanned.
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"alice")])
            self.assertEqual(svc.stderr(), b"Journal stream ended: journalctl -u smbd --since now -f --all\n")

    def test_long_entry_yields_one_target(self):
        with Service(CONFIG) as svc:
            svc.send(audit(b"alice", path=b"/srv/" + b"d|" * 3000 + b"x" * 5000))
            svc.send(b"x" * 300 + b"|b|c|bob|" + b"y" * 300)
            # Longer than the watcher's 64 KiB read buffer, twice over.
            svc.send(audit(b"carol", path=b"/srv/" + b"z" * 150000))
            svc.wait_for_scans(3)
            svc.wait_for_stdout(b"User find: carol")
            self.assertCountEqual([s.argv for s in svc.scans()],
                                  [user_scan(b"alice"), user_scan(b"bob"), user_scan(b"carol")])
            finds = [l for l in svc.stdout_lines() if l.startswith(b"User find: ")]
            self.assertEqual(finds, [b"User find: alice", b"User find: bob", b"User find: carol"])

    def test_changes_during_a_scan_fold_into_one_more_scan(self):
        with Service(CONFIG) as svc:
            # alice's first scan runs until all 20 further lines are marked.
            release = os.path.join(svc.workdir, "release")
            svc.script_docker(f"--path=alice await {release}")
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(*[audit(b"alice")] * 20)
            svc.wait_for_stdout(b"User find: alice", count=21)
            open(release, "w").close()
            svc.wait_for_scans(2)
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75, "every pending scan ran, then the service ended")
            scans = svc.scans()
            self.assertEqual([s.argv for s in scans], [user_scan(b"alice")] * 2)
            self.assertGreaterEqual(scans[1].start, scans[0].end, "the further scan follows the first")

    def test_quiet_echoes_only_settings_and_finds_once_per_scan(self):
        config = b"# The container.\n\nNEXTCLOUD_CONTAINER_NAME=web\n#QUIET=no\nQUIET=yes\n"
        with Service(config) as svc:
            release = os.path.join(svc.workdir, "release")
            svc.script_docker(f"--path=alice await {release}")
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(*[audit(b"alice")] * 20)
            svc.wait_for_stdout(b"User find: alice", count=2)
            open(release, "w").close()
            svc.wait_for_scans(2)
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)
            self.assertTrue(svc.stdout().startswith(
                b"NEXTCLOUD_CONTAINER_NAME=web\nQUIET=yes\nConfig file loaded successfuly\n"), svc.stdout()[:200])
            finds = [l for l in svc.stdout_lines() if l == b"User find: alice"]
            # One for the first scan and one for the scan the 20 lines fold
            # into, instead of 21.
            self.assertLess(len(finds), 21)
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"alice")] * 2)

    def test_targets_marked_during_a_scan_start_without_waiting_for_it(self):
        with Service(CONFIG) as svc:
            # alice's scan runs until the test lets it end.
            release = os.path.join(svc.workdir, "release")
            svc.script_docker(f"--path=alice await {release}")
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(audit(b"bob"), audit(b"carol"), audit(b"__groupfolders/4"))
            others = svc.wait_for_scans(3)
            self.assertCountEqual([s.argv for s in others],
                                  [user_scan(b"bob"), user_scan(b"carol"), groupfolder_scan(b"4")],
                                  "no target waits for another's scan")
            first = svc.scans()[0]
            self.assertEqual(first.argv, user_scan(b"alice"))
            self.assertEqual(first.end, 0, "alice's scan still runs")
            open(release, "w").close()
            svc.wait_for_scans(4)

    def test_hostile_names_reach_docker_as_one_argument_and_run_nothing(self):
        names = [b"$(touch pwned)", b"`touch pwned`", b"x; touch pwned", b"it's", b"a b", b"-h",
                 b"--all", b"\xff\xfe", b"%1%", b"__groupfolders/--all", b"__groupfolders/1;touch pwned",
                 b"__groupfolders/1"]
        with Service(CONFIG) as svc:
            svc.send(*[audit(n) for n in names])
            svc.wait_for_scans(len(names))
            # Only "__groupfolders/" and digits is a group folder; any other name is a user's.
            expected = [user_scan(n) for n in names[:-1]] + [groupfolder_scan(b"1")]
            self.assertCountEqual([s.argv for s in svc.scans()], expected)
            self.assertFalse(os.path.exists(os.path.join(svc.workdir, "pwned")))

    def test_missing_docker_costs_one_failed_scan_that_is_retried(self):
        svc = Service(CONFIG, docker=False)
        # The docker client may be installed on this machine: a PATH of only
        # what the journal stand-in needs keeps it out of reach.
        os.symlink(shutil.which("cat"), os.path.join(svc.bindir, "cat"))
        svc.env["PATH"] = svc.bindir
        with svc:
            svc.send(audit(b"alice"))
            wait_until(lambda: b"Scan failed (exited with status 127), retry in 1 s: alice\n" in svc.stderr(),
                       what="alice's failure")
            errors = svc.stderr().split(b"\n")
            self.assertTrue([l for l in errors if l.startswith(b"alice: ") and b"not found" in l],
                            "the shell's own error, on stderr with the target in front")
            self.assertNotIn(b"not found", svc.stdout())
            svc.send(audit(b"bob"))
            svc.wait_for_stdout(b"Run command: docker exec --user www-data web /var/www/html/occ "
                                b"files:scan --path='bob'")
            # The failed scan is tried again a second later.
            svc.wait_for_stdout(b"Run command: docker exec --user www-data web /var/www/html/occ "
                                b"files:scan --path='alice'", count=2, timeout=5)
            self.assertIsNone(svc.proc.poll(), "the service goes on")
            wait_until(lambda: not svc.zombies(), what="the failed children to be reaped")

    def test_end_of_journal_finishes_pending_scans_then_exits_75(self):
        with Service(CONFIG, docker_sleep=1) as svc:
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(audit(b"bob"))
            svc.wait_for_stdout(b"User find: bob")
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"alice"), user_scan(b"bob")])
            self.assertTrue(all(s.end for s in svc.scans()), "every scan ran to its end")
            self.assertEqual(svc.stderr(), b"Journal stream ended: journalctl -u smbd --since now -f --all\n")

    def test_follower_that_cannot_run_ends_the_service(self):
        svc = Service(CONFIG)
        os.unlink(os.path.join(svc.bindir, "journalctl"))
        svc.env["PATH"] = svc.bindir
        with svc:
            self.assertEqual(svc.wait_exit(), 75)
            self.assertTrue(svc.stderr().endswith(b"Journal stream ended: journalctl -u smbd --since now -f --all\n"),
                            svc.stderr())


class StressTest(unittest.TestCase):
    def test_every_targets_last_change_is_scanned_after_it(self):
        targets = [b"user%d" % i for i in range(200)]
        last_write = {}
        with Service(b"NEXTCLOUD_CONTAINER_NAME=web\n") as svc:
            lines_sent = 0
            for chunk in range(100):
                lines = [audit(targets[(chunk * 7919 + i * 31) % len(targets)]) for i in range(1000)]
                written_at = time.time_ns()
                svc.send(*lines)
                for line in lines:
                    last_write[line.split(b"|")[3]] = written_at
                lines_sent += len(lines)
            svc.wait_for_stdout(b"User find: " + lines[-1].split(b"|")[3], count=1, timeout=60)
            wait_until(lambda: svc.stdout_lines().count(b"") == 1 and
                       sum(l.startswith(b"User find: ") for l in svc.stdout_lines()) == lines_sent,
                       timeout=120, what="every line to be handled")

            wait_until(lambda: svc.scanned_after(last_write), timeout=120,
                       what="a scan after each last change")
            svc.end_journal()
            self.assertEqual(svc.wait_exit(timeout=60), 75)
            self.assertEqual(svc.zombies(), [])
            print(f"\n{lines_sent} lines over {len(targets)} targets cost {len(svc.scans())} scans")


if __name__ == "__main__":
    unittest.main()
