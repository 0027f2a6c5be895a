"""Faults injected into the real binary: failing fork, a killed journal
follower, scan children that die or misbehave, hostile configuration bytes,
hostile journal lines, and a burst of thousands of distinct names."""

import os
import re
import random
import signal
import threading
import time
import unittest

from harness import Service, audit, groupfolder_scan, peak_overlap, user_scan, wait_until

SANITIZED = bool(os.environ.get("QUILLMERE_SANITIZE"))

# Empty lists keep the start-up quiet on stderr.
CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
LOADED = b"Config file loaded successfuly\n"
JOURNAL_ENDED = b"Journal stream ended: journalctl -u smbd --since now -f --all\n"


def finds(svc):
    return [l[len(b"User find: "):] for l in svc.stdout_lines() if l.startswith(b"User find: ")]


def argvs(svc, finished_only=False):
    return [s.argv for s in svc.scans(finished_only)]


FORK_FAILED_BOB = b"Fork failed for: bob: Resource temporarily unavailable\n"


class ForkFailureTest(unittest.TestCase):
    def test_failed_fork_is_retried_and_the_other_targets_go_on(self):
        # Fork 1 starts the follower and fork 2 alice's scan; bob, carol and
        # dave are marked in that order while it runs and take forks 3 to 5,
        # so bob's fails.
        others = [b"bob", b"carol", b"dave"]
        with Service(CONFIG, docker_sleep=1, fail_fork=[3]) as svc:
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.scans(), what="the first scan to start")
            # The fork fails after this; its retry is due 1 s after the failure.
            sent_at = time.time_ns()
            svc.send(*[audit(t) for t in others])
            wait_until(lambda: FORK_FAILED_BOB in svc.stderr(), timeout=15, what="the failed fork")
            svc.wait_for_scans(4, timeout=15)
            scans = svc.scans()
            self.assertCountEqual([s.argv for s in scans], [user_scan(t) for t in [b"alice"] + others])
            start = {s.argv[-1]: s.start for s in scans}
            self.assertGreaterEqual(start[b"--path=bob"], sent_at + 950_000_000, "bob's retry waited its second")
            for name in (b"carol", b"dave"):
                self.assertLess(start[b"--path=" + name], start[b"--path=bob"],
                                f"{name!r} did not wait for bob's retry")
            wait_until(lambda: not svc.zombies() and len(svc.children()) == 1,
                       what="every scan child to be reaped")
            self.assertIsNone(svc.proc.poll(), "the service goes on")
            # At the journal's end the service runs what is pending and exits.
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)
            self.assertEqual(len(svc.scans()), 4, "a successful retry is the last")
            self.assertEqual(svc.stderr(), FORK_FAILED_BOB +
                             b"Journal stream ended: journalctl -u smbd --since now -f --all\n",
                             "one line for the one failure, with the reason")


class FollowerKilledTest(unittest.TestCase):
    def test_sigkilled_follower_takes_the_journal_loss_path(self):
        for journal in ("fifo", "real"):
            with self.subTest(journal=journal), Service(CONFIG, journal=journal, docker_sleep=1) as svc:
                follower = svc.wait_following()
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
    def test_a_misbehaving_scan_is_reported_and_retried_and_changes_nothing_else(self):
        others = [b"alice", b"__groupfolders/4"]
        other_scans = [user_scan(b"alice"), groupfolder_scan(b"4")]
        cases = [
            # fault, the lines each failure prints on stderr (none: the scan
            # succeeds). The docker client dies, and the shell that ran it
            # says so on the scan's stderr and exits 128 + the signal.
            ("kill", {b"bad: Killed", b"Scan failed (exited with status 137), retry: bad"}),
            ("term", {b"bad: Terminated", b"Scan failed (exited with status 143), retry: bad"}),
            ("exit127", {b"Scan failed (exited with status 127), retry: bad"}),
            ("close-stdout", set()),
        ]
        for fault, failure in cases:
            env = {"QUILLMERE_DOCKER_FAULT": f"{fault} --path=bad"}
            with self.subTest(fault=fault), Service(CONFIG, env=env) as svc:
                svc.send(*[audit(t) for t in [b"bad"] + others])
                bad_scans = 2 if failure else 1
                # The first retry comes 1 s after the first failure; once it has
                # failed too, the next is 2 s away, and may come while the
                # checks below run: they look at what was seen together here.
                # Each of the others' scans has ended: on two cores the bad
                # one may end before another's has even started.
                def seen():
                    calls, err = svc.scans(), svc.stderr()
                    done = ([s.argv for s in calls].count(user_scan(b"bad")) == bad_scans and
                            all(argv in [s.argv for s in calls if s.end] for argv in other_scans) and
                            err.count(b"Scan failed") == (bad_scans if failure else 0) and
                            err.count(b"\n") == len(failure) * bad_scans)
                    return ([s.argv for s in calls], err) if done else None
                calls, err = wait_until(seen, timeout=15, what="the scans and the first retry")
                self.assertEqual(calls.count(user_scan(b"bad")), bad_scans)
                self.assertCountEqual([a for a in calls if a != user_scan(b"bad")], other_scans)
                wait_until(lambda: not svc.zombies() and len(svc.children()) == 1,
                           what="every scan child to be reaped")
                self.assertIsNone(svc.proc.poll(), "the service goes on")
                self.assertEqual(finds(svc), [b"bad"] + others)
                errors = [re.sub(rb", retry in [0-9]+ s", b", retry", l) for l in err.split(b"\n")[:-1]]
                self.assertEqual(set(errors), failure)
                self.assertEqual(len(errors), len(failure) * bad_scans, "one report per failed scan")
                svc.end_journal()
                self.assertEqual(svc.wait_exit(), 75)
                self.assertIn(JOURNAL_ENDED, svc.stderr())
                if not failure:
                    self.assertEqual(svc.stderr(), JOURNAL_ENDED)
                self.assertNotIn(b"Fork failed", svc.stderr())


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
             b"Carriage return dropped at the end of: NEXTCLOUD_CONTAINER_NAME=web\n"
             b"Carriage return dropped at the end of: NEXTCLOUD_USERS=alice bob\n"
             b"Carriage return dropped at the end of: # note\n"
             b"No groupfolder added from configuration file\n", [b"alice", b"bob"],
             b"alice", user_scan(b"alice")),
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

    def test_a_configuration_that_is_no_regular_file_is_refused_without_waiting(self):
        # A FIFO with no writer would block a plain open for ever.
        svc = Service()
        config = os.path.join(svc.workdir, "quillmere.config")
        os.unlink(config)
        os.mkfifo(config)
        with svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"The configuration file is not a regular file: ./quillmere.config\n")
            self.assertEqual(svc.stdout(), b"")

    def test_a_value_may_hold_equals_signs(self):
        with Service(b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_OCC_COMMAND=docker exec -e A=1 %1% php occ\n"
                     b"NEXTCLOUD_USERS=\nNEXTCLOUD_GROUPFOLDER_IDS=\n") as svc:
            svc.send(audit(b"alice"))
            svc.wait_for_scans(1)
            self.assertEqual(svc.scans()[0].argv, [b"exec", b"-e", b"A=1", b"web", b"php", b"occ", b"files:scan",
                                                   b"--path=alice"])
            self.assertEqual(svc.stderr(), b"", "KEY= is an empty value, no invalid line")

    def test_a_container_key_spoilt_by_a_NUL_byte_is_missing(self):
        with Service(b"NEXTCLOUD_CONTAINER\0_NAME=web\nNEXTCLOUD_USERS=alice\n") as svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"Unknown key in the configuration: NEXTCLOUD_CONTAINER\0_NAME\n"
                                           b"The container's name not added\n")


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
            # (128 KiB) cannot be run, and no retry can help.
            wait_until(lambda: svc.stderr() == b"Scan failed: Argument list too long: " + b"n" * mb + b"\n",
                       what="the oversized scan to fail")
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
    def test_a_burst_of_thousands_of_names_queues_within_the_cap_and_loses_none(self):
        # Each name once, in one write: the flood an SMB client could make.
        # 10^4 of them; under a sanitizer, whose builds look for races and
        # memory faults rather than for the size, 2,000: 6 s instead of 44 s
        # under TSan on two cores.
        targets = [b"user%05d" % i for i in range(2_000 if SANITIZED else 10_000)]
        cap = 4
        # Scans of 2 ms, so that the stand-ins' own run times can overlap.
        with Service(CONFIG, env={"QUILLMERE_DOCKER_SLEEP": "0.002"}) as svc:
            svc.wait_for_stdout(LOADED[:-1])
            wait_until(svc.follower, what="the follower to run")
            fds_before = svc.open_fds()
            peak = [0]
            sampling = threading.Event()

            def sample():
                while not sampling.is_set():
                    # The follower is the one child that is not a scan.
                    peak[0] = max(peak[0], len(svc.children_alive_together()) - 1)
                    time.sleep(0.002)
            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                svc.send(*[audit(t) for t in targets])
                wait_until(lambda: len(svc.scans(finished_only=True)) >= len(targets), timeout=240,
                           interval=0.2, what="every name to be scanned")
            finally:
                sampling.set()
                sampler.join()
            scans = svc.scans()
            self.assertCountEqual([s.argv for s in scans], [user_scan(t) for t in targets],
                                  "every name scanned exactly once")
            self.assertLessEqual(peak[0], cap, "never more scans at once than the cap")
            self.assertLessEqual(peak_overlap(scans), cap)
            self.assertNotIn(b"Fork failed", svc.stderr())
            self.assertEqual(svc.stderr(), b"")

            wait_until(lambda: len(svc.children()) == 1, timeout=30, what="every child to be reaped")
            self.assertEqual(svc.zombies(), [])
            self.assertEqual(svc.open_fds(), fds_before, "no descriptor leaked")
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)


if __name__ == "__main__":
    unittest.main()
