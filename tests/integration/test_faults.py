"""Faults injected into the real binary: failing fork, a killed journal
follower, scan children that die or misbehave, hostile configuration bytes,
hostile journal lines, and one batch of a thousand children."""

import os
import random
import signal
import time
import unittest

from harness import Service, audit, groupfolder_scan, user_scan, wait_until

# Empty lists keep the start-up quiet on stderr.
CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
LOADED = b"Config file loaded successfuly\n"
JOURNAL_ENDED = b"Journal stream ended: journalctl -u smbd --since now -f\n"


def finds(svc):
    return [l[len(b"User find: "):] for l in svc.stdout_lines() if l.startswith(b"User find: ")]


def argvs(svc, finished_only=False):
    return [s.argv for s in svc.scans(finished_only)]


class ForkFailureTest(unittest.TestCase):
    def test_failed_fork_costs_one_target_of_the_batch_and_the_service_goes_on(self):
        # Fork 1 runs alice's scan; bob, carol and dave are marked meanwhile and
        # form the next batch, forks 2 to 4, of which the second fails.
        batch = [b"bob", b"carol", b"dave"]
        with Service(CONFIG, docker_sleep=1, fail_fork=[3]) as svc:
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            svc.send(*[audit(t) for t in batch])
            wait_until(lambda: b"Fork failed for: " in svc.stderr(), timeout=15, what="the failed fork")
            svc.wait_for_scans(3, timeout=15)
            failed = svc.stderr()[len(b"Fork failed for: "):-1]
            self.assertEqual(svc.stderr(), b"Fork failed for: " + failed + b"\n")
            self.assertIn(failed, batch)
            self.assertCountEqual(argvs(svc), [user_scan(b"alice")] +
                                  [user_scan(t) for t in batch if t != failed])
            wait_until(lambda: not svc.zombies() and len(svc.children()) == 1,
                       what="the batch's children to be reaped")

            # The dropped request comes back with the target's next change.
            svc.send(audit(failed))
            svc.wait_for_scans(4, timeout=15)
            self.assertEqual(argvs(svc).count(user_scan(failed)), 1)
            self.assertIsNone(svc.proc.poll(), "the service goes on")
            self.assertEqual(svc.stderr().count(b"\n"), 1, "one line for the one failure")


class FollowerKilledTest(unittest.TestCase):
    def test_sigkilled_follower_takes_the_journal_loss_path(self):
        for journal in ("fifo", "real"):
            with self.subTest(journal=journal), Service(CONFIG, journal=journal, docker_sleep=1) as svc:
                follower = wait_until(svc.follower, what="the follower to run")
                if journal == "real":
                    time.sleep(1.0)  # journalctl reads "--since now" once it runs
                svc.send(audit(b"alice"))
                wait_until(lambda: svc.scans(), timeout=15, what="the first scan to start")
                svc.send(audit(b"bob"))
                svc.wait_for_stdout(b"User find: bob", timeout=15)
                self.assertEqual(svc.scans(finished_only=True), [], "alice's scan still runs")

                os.kill(follower, signal.SIGKILL)

                self.assertEqual(svc.wait_exit(), 75)
                self.assertEqual(argvs(svc), [user_scan(b"alice"), user_scan(b"bob")])
                self.assertTrue(all(s.end for s in svc.scans()), "both scans ran to their end")
                # The shell that runs the follower may say how it ended.
                self.assertIn(svc.stderr(), (JOURNAL_ENDED, b"Killed\n" + JOURNAL_ENDED))


class ScanChildFaultTest(unittest.TestCase):
    def test_a_misbehaving_scan_changes_nothing_else(self):
        targets = [b"bad", b"alice", b"__groupfolders/4"]
        expected = [user_scan(b"bad"), user_scan(b"alice"), groupfolder_scan(b"4")]
        for fault in ("kill", "term", "exit127", "close-stdout"):
            env = {"QUILLMERE_DOCKER_FAULT": f"{fault} --path=bad"}
            with self.subTest(fault=fault), Service(CONFIG, env=env) as svc:
                for round_ in (1, 2):
                    svc.send(*[audit(t) for t in targets])
                    # Only the scan that closed its stdout lives to record its end.
                    ending = 3 if fault == "close-stdout" else 2
                    wait_until(lambda: len(svc.scans()) == 3 * round_ and
                               len(svc.scans(finished_only=True)) >= ending * round_,
                               timeout=15, what=f"round {round_} of scans")
                    wait_until(lambda: not svc.zombies() and len(svc.children()) == 1,
                               what="every scan child to be reaped")
                    self.assertCountEqual(argvs(svc), expected * round_)
                self.assertIsNone(svc.proc.poll(), "the service goes on")
                self.assertEqual(finds(svc), targets * 2)
                runs = [l for l in svc.stdout_lines() if l.startswith(b"Run command: ")]
                self.assertEqual(len(runs), 6)
                for line in (b"Fork failed", b"Scan failed", b"Journal stream ended"):
                    self.assertNotIn(line, svc.stderr())
                svc.end_journal()
                self.assertEqual(svc.wait_exit(), 75)
                self.assertTrue(svc.stderr().endswith(JOURNAL_ENDED))


class BadConfigTest(unittest.TestCase):
    def test_hostile_configuration_bytes(self):
        big = b"x" * (10 << 20)
        rng = random.Random(5)
        garbage = bytes(rng.getrandbits(8) for _ in range(1 << 16))
        cases = [
            # name, file, expected stderr, users registered, a target to scan and its argv
            ("NUL in a value", b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS=al\0ice bob\n",
             b"No groupfolder added from configuration file\n", [b"al\0ice", b"bob"],
             b"bob", user_scan(b"bob")),
            ("CRLF line ends", b"NEXTCLOUD_CONTAINER_NAME=web\r\nNEXTCLOUD_USERS=alice bob\r\n# note\r\n",
             b"No groupfolder added from configuration file\n", [b"alice", b"bob\r"],
             b"alice", user_scan(b"alice", container=b"web\r")),
            ("a 10 MB line and a 10 MB value",
             b"NEXTCLOUD_CONTAINER_NAME=web\n" + big + b"\nNEXTCLOUD_USERS=" + big + b"\n",
             b"Invalid line: " + big + b"\nNo groupfolder added from configuration file\n", [big],
             b"alice", user_scan(b"alice")),
            ("invalid UTF-8", b"NEXTCLOUD_CONTAINER_NAME=w\xffeb\nNEXTCLOUD_USERS=\xc3\x28 \xff\xfe\n"
             b"NEXTCLOUD_GROUPFOLDER_IDS=\xe2\x82\n",
             b"", [b"\xc3\x28", b"\xff\xfe", b"__groupfolders/\xe2\x82"],
             b"\xc3\x28", user_scan(b"\xc3\x28", container=b"w\xffeb")),
            ("random bytes after the container line", CONFIG + garbage, None, None,
             b"alice", user_scan(b"alice")),
        ]
        for name, config, stderr, users, target, argv in cases:
            with self.subTest(name), Service(config) as svc:
                svc.wait_for_stdout(LOADED[:-1], timeout=30)
                self.assertTrue(svc.stdout().startswith(config + b"\n" + LOADED),
                                "every byte of the file is echoed")
                if stderr is not None:
                    wait_until(lambda: svc.stderr() == stderr, timeout=30, what="the start-up messages")
                if users is not None:
                    added = [b"User added the list: " + u for u in users]
                    wait_until(lambda: svc.stdout_lines()[-len(added):] == added, timeout=30,
                               what="the registered users")
                svc.send(audit(target))
                svc.wait_for_scans(1, timeout=30)
                self.assertEqual(argvs(svc), [argv])
                self.assertIsNone(svc.proc.poll())

    def test_a_container_key_spoilt_by_a_NUL_byte_is_missing(self):
        with Service(b"NEXTCLOUD_CONTAINER\0_NAME=web\nNEXTCLOUD_USERS=alice\n") as svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"The container's name not added\n")


def split_fields(text: bytes, delimiter: bytes):
    """The service's field splitter: a trailing delimiter yields no empty field after it."""
    if not text:
        return []
    fields = text.split(delimiter)
    if fields[-1] == b"":
        fields.pop()
    return fields


def scan_of(name: bytes):
    """The argv docker gets for a target name."""
    if b"__groupfolder" in name:
        fields = split_fields(name, b"/")
        return groupfolder_scan(fields[-1] if fields else b"")
    return user_scan(name)


def target_of(line: bytes):
    """What the service takes from one journal line: its fourth "|" field, cut at the first NUL."""
    line = line.split(b"\0", 1)[0]
    if b"|" not in line:
        return None
    fields = split_fields(line, b"|")
    return fields[3] if len(fields) >= 4 else None


class BadJournalTest(unittest.TestCase):
    def test_NUL_bytes(self):
        with Service(CONFIG) as svc:
            svc.send(b"a|b|c|al\0ice|x", b"a|b\0|c|bob", b"\0\0\0", b"\0|\0|\0|\0", audit(b"carol"))
            svc.wait_for_stdout(b"User find: carol")
            svc.wait_for_scans(2)
            self.assertEqual(finds(svc), [b"al", b"carol"])
            self.assertCountEqual(argvs(svc), [user_scan(b"al"), user_scan(b"carol")])
            self.assertEqual(svc.stderr(), b"")

    def test_one_megabyte_lines(self):
        mb = 1 << 20
        with Service(CONFIG) as svc:
            svc.send(audit(b"alice", path=b"p" * mb), b"y" * mb, audit(b"n" * mb), audit(b"bob"))
            svc.wait_for_stdout(b"User find: bob", timeout=30)
            self.assertEqual(finds(svc), [b"alice", b"n" * mb, b"bob"])
            # A command line longer than the kernel takes for one argument
            # (128 KiB) cannot be run; the child says so and exits.
            wait_until(lambda: svc.stderr() == b"Scan failed\n", what="the oversized scan to fail")
            svc.wait_for_scans(2)
            self.assertCountEqual(argvs(svc), [user_scan(b"alice"), user_scan(b"bob")])
            wait_until(lambda: not svc.zombies() and len(svc.children()) == 1,
                       what="the children to be reaped")
            svc.send(audit(b"carol"))
            svc.wait_for_scans(3)
            self.assertIsNone(svc.proc.poll())

    def test_binary_flood_between_good_lines(self):
        rng = random.Random(7)
        uniform = bytes(rng.getrandbits(8) for _ in range(1 << 19))
        # Bytes the parser cares about, often: bars, newlines, NULs, quotes.
        biased = bytes(rng.choice(b"|||||\n\0'\"$`;\\ \r\xff") if rng.random() < 0.3 else rng.getrandbits(8)
                       for _ in range(1 << 19))
        flood = uniform + biased + b"\n"
        expected = {target_of(l) for l in flood.split(b"\n")[:-1]} - {None}
        self.assertGreater(len(expected), 50, "the flood names targets of its own")

        with Service(CONFIG) as svc:
            svc.send(audit(b"before"))
            svc.wait_for_scans(1)
            svc.send_raw(flood)
            svc.send(audit(b"after"))
            svc.wait_for_stdout(b"User find: after", timeout=60)
            scanned = lambda: {tuple(a) for a in argvs(svc, finished_only=True)}
            want = {tuple(scan_of(t)) for t in expected | {b"before", b"after"}}
            wait_until(lambda: scanned() >= want, timeout=120, interval=0.2, what="every target of the flood")
            self.assertEqual(scanned(), want, "exactly the targets the lines name, each as one argument")
            self.assertEqual(set(finds(svc)) - {b"before", b"after"}, expected)
            self.assertIsNone(svc.proc.poll())
            self.assertEqual(svc.stderr(), b"")


class ManyTargetsTest(unittest.TestCase):
    def test_one_batch_of_a_thousand_children_is_reaped_without_leaks(self):
        targets = [b"user%04d" % i for i in range(1000)]
        with Service(CONFIG, docker="fast", env={"QUILLMERE_DOCKER_SLEEP": "3"}) as svc:
            svc.send(audit(b"gate"))
            svc.wait_for_stdout(b"Run command: docker exec --user www-data web /var/www/html/occ "
                                b"files:scan --path='gate'")
            fds_before = svc.open_fds()
            # All thousand are marked while gate's scan runs, so they form one batch.
            svc.send(*[audit(t) for t in targets])
            wait_until(lambda: len(finds(svc)) == 1001, timeout=30, what="every line to be handled")
            self.assertEqual(argvs(svc), [], "gate's scan still runs")

            svc.wait_for_scans(1001, timeout=120)
            scans = svc.scans()
            self.assertEqual(scans[0].argv, user_scan(b"gate"))
            batch = scans[1:]
            self.assertCountEqual([s.argv for s in batch], [user_scan(t) for t in targets])
            self.assertGreaterEqual(min(s.start for s in batch), scans[0].end)
            # Two batches would leave a gap in which no scan runs; one batch
            # of 3 s scans leaves none.
            running_until = batch[0].end
            for scan in batch[1:]:
                self.assertLess(scan.start, running_until, "the thousand ran as one batch")
                running_until = max(running_until, scan.end)

            wait_until(lambda: len(svc.children()) == 1, timeout=30, what="every child to be reaped")
            self.assertEqual(svc.zombies(), [])
            self.assertEqual(svc.open_fds(), fds_before, "no descriptor leaked")
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)


if __name__ == "__main__":
    unittest.main()
