"""The scheduler, driven from outside: one scan per target at a time, no
target waiting for another, the cap, retries with back-off, the timeout, the
drain at the journal's end, a closed stdout and a clean stop. The docker
stand-in is scripted per target (tests/standins/docker)."""

import os
import re
import signal
import time
import unittest

from harness import Service, alive, audit, peak_overlap, user_scan, wait_until

CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
JOURNAL_ENDED = b"Journal stream ended: journalctl -u smbd --since now -f --all\n"
SECOND = 1_000_000_000


def config(**keys):
    return CONFIG + b"".join(b"%s=%s\n" % (k.encode(), str(v).encode()) for k, v in keys.items())


def scans_of(svc, name):
    return [s for s in svc.scans() if s.argv == user_scan(name)]


def started(svc, name, count=1, timeout=10.0):
    """Waits for `count` scans of `name` to have started; returns them."""
    return wait_until(lambda: len(scans_of(svc, name)) >= count and scans_of(svc, name), timeout,
                      f"{count} scans of {name!r} to start")


def run_order(svc):
    """The targets in the order the service started their scans."""
    prefix = b"Run command: docker exec --user www-data web /var/www/html/occ files:scan --path='"
    return [l[len(prefix):-1] for l in svc.stdout_lines() if l.startswith(prefix)]


class NoWaitingTest(unittest.TestCase):
    def test_a_long_scan_does_not_hold_up_another_targets_change(self):
        with Service(CONFIG) as svc:
            # alice's scan runs until the test lets it end.
            release = os.path.join(svc.workdir, "release")
            svc.script_docker(f"--path=alice await {release}")
            svc.send(audit(b"alice"))
            started(svc, b"alice")
            svc.send(audit(b"bob"))
            bob, = wait_until(lambda: [s for s in scans_of(svc, b"bob") if s.end], what="bob's scan to end")
            alice, = scans_of(svc, b"alice")
            self.assertEqual(alice.end, 0, "bob's scan ran and ended while alice's still ran")
            open(release, "w").close()
            wait_until(lambda: scans_of(svc, b"alice")[0].end, what="alice's scan to end")

    def test_marks_during_a_scan_fold_into_exactly_one_more(self):
        with Service(CONFIG) as svc:
            # Scan N of alice runs until the file release-N exists; the
            # script names the next round's file before this round's is made.
            release = [os.path.join(svc.workdir, f"release-{n}") for n in range(3)]
            svc.script_docker(f"--path=alice await {release[0]}")
            svc.send(audit(b"alice"))
            for round_ in (1, 2):
                started(svc, b"alice", count=round_)
                svc.send(*[audit(b"alice")] * 10)
                svc.wait_for_stdout(b"User find: alice", count=1 + 10 * round_)
                svc.script_docker(f"--path=alice await {release[round_]}")
                open(release[round_ - 1], "w").close()
            open(release[2], "w").close()
            wait_until(lambda: len(scans_of(svc, b"alice")) == 3 and all(s.end for s in scans_of(svc, b"alice")),
                       timeout=10, what="the third scan to end")
            # At the journal's end the service runs what is pending and exits.
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)
            first, second, third = scans_of(svc, b"alice")
            self.assertEqual(len(scans_of(svc, b"alice")), 3, "ten marks during a scan cost one more")
            self.assertGreaterEqual(second.start, first.end, "the further scan follows the first")
            self.assertGreaterEqual(third.start, second.end)
            self.assertLess(second.start - first.end, SECOND, "and starts once the first has ended, "
                            "without a retry's delay")


class CapTest(unittest.TestCase):
    def test_the_cap_is_kept_and_used_and_slots_go_in_order_of_first_mark(self):
        for cap, configuration in ((3, config(SCAN_CONCURRENCY=3)), (4, CONFIG)):
            targets = [b"user%d" % i for i in range(cap * 2 + 1)]
            with self.subTest(cap=cap), Service(configuration) as svc:
                # The first scans run until every mark below has been made.
                release = os.path.join(svc.workdir, "release")
                svc.script_docker(f"* await {release}")
                svc.send(*[audit(t) for t in targets])
                wait_until(lambda: len(svc.scans()) == cap, what="the first scans to start")
                # Marks on queued targets change neither their place nor their count.
                svc.send(*[audit(t) for t in reversed(targets[cap:])])
                svc.wait_for_stdout(b"User find: " + targets[cap], count=2)
                open(release, "w").close()
                svc.wait_for_scans(len(targets), timeout=20)
                # A loop turn's lines go out at its end, after the scans it started.
                wait_until(lambda: len(run_order(svc)) == len(targets), what="every scan's \"Run command\" line")
                scans = svc.scans()
                self.assertCountEqual([s.argv for s in scans], [user_scan(t) for t in targets])
                self.assertEqual(peak_overlap(scans), cap, "as many at once as the cap, never more")
                self.assertEqual(run_order(svc), targets)


class RetryTest(unittest.TestCase):
    def test_a_failing_scan_is_retried_with_growing_delays_until_it_succeeds(self):
        with Service(CONFIG) as svc:
            fixed = os.path.join(svc.workdir, "fixed")
            svc.script_docker(f"--path=alice unless {fixed} exit 1")
            svc.send(audit(b"alice"))
            started(svc, b"alice", count=2, timeout=5)
            # Marks during the wait for a retry fold into it, not before it.
            svc.send(*[audit(b"alice")] * 5)
            # Once the third scan has failed, the fourth, 4 s later, succeeds.
            wait_until(lambda: svc.stderr().count(b"Scan failed") == 3, timeout=8, what="the third failure")
            open(fixed, "w").close()
            fourth = started(svc, b"alice", count=4, timeout=8)[3]
            wait_until(lambda: scans_of(svc, b"alice")[3].end, what="the retry that succeeds to end")
            runs = scans_of(svc, b"alice")
            gaps = [(later.start - earlier.end) / SECOND for earlier, later in zip(runs, runs[1:])]
            for gap, delay in zip(gaps, (1, 2, 4)):
                self.assertGreaterEqual(gap, delay - 0.05)
                self.assertLess(gap, delay + 0.9)
            self.assertEqual(svc.stderr(), b"".join(b"Scan failed (exited with status 1), retry in %d s: alice\n" % d
                                                    for d in (1, 2, 4)))
            self.assertEqual(svc.stdout_lines().count(b"User find: alice"), 6)

            # A success resets the delay: the next failure is retried after 1 s.
            svc.script_docker("--path=alice exit 1")
            time.sleep(1.0)
            self.assertEqual(len(scans_of(svc, b"alice")), 4, "no retry after the success")
            svc.send(audit(b"alice"))
            fifth, sixth = started(svc, b"alice", count=6, timeout=5)[4:6]
            self.assertGreater(fifth.start, fourth.end)
            self.assertLess((sixth.start - fifth.end) / SECOND, 1.9)

    def test_the_retry_delay_stops_growing_at_its_cap(self):
        with Service(config(SCAN_RETRY_MAX_SECONDS=2)) as svc:
            svc.script_docker("--path=alice exit 1")
            svc.send(audit(b"alice"))
            runs = started(svc, b"alice", count=4, timeout=10)
            gaps = [(later.start - earlier.end) / SECOND for earlier, later in zip(runs, runs[1:])]
            for gap, delay in zip(gaps, (1, 2, 2)):
                self.assertGreaterEqual(gap, delay - 0.05)
                self.assertLess(gap, delay + 0.9)

    def test_a_scan_killed_by_a_signal_is_reported_and_retried(self):
        with Service(CONFIG) as svc:
            fixed = os.path.join(svc.workdir, "fixed")
            svc.script_docker(f"--path=alice unless {fixed} kill KILL")
            svc.send(audit(b"alice"))
            wait_until(lambda: svc.stderr() == b"Scan failed (killed by signal 9), retry in 1 s: alice\n",
                       what="the report")
            open(fixed, "w").close()
            started(svc, b"alice", count=2, timeout=5)
            svc.wait_for_scans(1)
            self.assertEqual(svc.stderr(), b"Scan failed (killed by signal 9), retry in 1 s: alice\n")


class TimeoutTest(unittest.TestCase):
    def test_a_hung_scan_is_killed_at_the_timeout_reported_and_retried_while_others_go_on(self):
        with Service(config(SCAN_TIMEOUT_SECONDS=1)) as svc:
            fixed = os.path.join(svc.workdir, "fixed")
            svc.script_docker(f"--path=alice unless {fixed} hang")
            svc.send(audit(b"alice"))
            hung, = started(svc, b"alice")
            svc.send(audit(b"bob"))
            svc.wait_for_scans(1)
            self.assertTrue(alive(hung.pid), "bob's scan ran while alice's hung")
            wait_until(lambda: not alive(hung.pid), timeout=3, what="the hung scan to be killed")
            timed_out = (b"Scan timed out after 1 s, stopping it: alice\n"
                         b"Scan cut short (timed out after 1 s), retry in 1 s: alice\n")
            wait_until(lambda: svc.stderr() == timed_out, what="the stopped scan's result line")
            open(fixed, "w").close()
            retry = started(svc, b"alice", count=2, timeout=5)[1]
            wait_until(lambda: scans_of(svc, b"alice")[1].end, what="the retry to end")
            # The stand-ins' start times carry the jitter of two spawns.
            self.assertGreater(retry.start, hung.start + 2 * SECOND - SECOND // 5,
                               "the timeout, then 1 s before the retry")
            self.assertEqual(svc.stderr(), timed_out, "one line per timeout, and one when the stopped scan ends")


class DrainTest(unittest.TestCase):
    def test_at_the_journals_end_queued_and_retry_waiting_targets_run_once_then_it_exits(self):
        with Service(config(SCAN_CONCURRENCY=2, SCAN_TIMEOUT_SECONDS=1)) as svc:
            svc.script_docker("--path=carol exit 3", "--path=alice hang", "--path=bob sleep 0.5")
            svc.send(audit(b"carol"))
            wait_until(lambda: svc.stderr().count(b"Scan failed (exited with status 3), retry in") == 3, timeout=8,
                       what="carol's third failure")
            # carol's next retry is 4 s away; alice hangs and bob takes the other slot.
            failed_at = time.time_ns()
            svc.send(audit(b"alice"), audit(b"bob"), audit(b"dave"))
            hung, = started(svc, b"alice")
            svc.end_journal()
            self.assertEqual(svc.wait_exit(timeout=10), 75)
            ended_at = time.time_ns()

            self.assertLess((ended_at - failed_at) / SECOND, 3.5, "carol's back-off was not waited out")
            carol = scans_of(svc, b"carol")
            self.assertEqual(len(carol), 4, "carol ran once more, and not again after failing")
            self.assertGreater(carol[3].start, failed_at)
            for name in (b"bob", b"dave"):
                self.assertEqual(len(scans_of(svc, name)), 1)
                self.assertTrue(scans_of(svc, name)[0].end, f"{name!r}'s scan ran to its end")
            self.assertFalse(alive(hung.pid), "the hung scan was killed")
            errors = svc.stderr().split(b"\n")[:-1]
            # After the journal's end nothing is retried, and the lines say no retry.
            self.assertCountEqual(errors, [b"Scan failed (exited with status 3), retry in %d s: carol" % d
                                           for d in (1, 2, 4)] +
                                  [b"Scan failed (exited with status 3): carol",
                                   b"Scan timed out after 1 s, stopping it: alice",
                                   b"Scan cut short (timed out after 1 s): alice", JOURNAL_ENDED[:-1]])


class OutputTest(unittest.TestCase):
    def test_a_closed_stdout_leaves_the_service_scanning(self):
        reader, writer = os.pipe()
        try:
            with Service(CONFIG, stdout_fd=writer) as svc:
                os.close(writer)
                writer = -1
                svc.send(audit(b"alice"))
                svc.wait_for_scans(1)
                # The reader goes away; every line from now on meets EPIPE.
                os.close(reader)
                reader = -1
                svc.send(audit(b"bob"), audit(b"carol"))
                svc.wait_for_scans(3)
                svc.send(audit(b"dave"))
                svc.wait_for_scans(4)
                self.assertCountEqual([s.argv for s in svc.scans()],
                                      [user_scan(n) for n in (b"alice", b"bob", b"carol", b"dave")])
                self.assertIsNone(svc.proc.poll(), "the service goes on")
                self.assertEqual(svc.stderr(), b"", "no scan failed")
        finally:
            for fd in (reader, writer):
                if fd >= 0:
                    os.close(fd)


    def test_a_stdout_nobody_reads_holds_up_neither_scans_nor_the_stop(self):
        # 3,000 names print far more than a pipe holds ("User added the list:",
        # "User find:", "Run command:"): a write that waited for the reader
        # would stop the watcher and the dispatcher for good.
        reader, writer = os.pipe()
        try:
            with Service(CONFIG, stdout_fd=writer) as svc:
                os.close(writer)
                writer = -1
                svc.send(*[audit(b"user%04d" % n) for n in range(3000)])
                svc.send(audit(b"zed"))
                wait_until(lambda: any(s.argv == user_scan(b"zed") for s in svc.scans(finished_only=True)),
                           timeout=60, what="a later name's scan")
                svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait_exit(timeout=10), 0, "the stop did not wait for the reader")
                # What the pipe got is whole lines.
                os.set_blocking(reader, False)
                got = b""
                while True:
                    try:
                        chunk = os.read(reader, 1 << 16)
                    except BlockingIOError:
                        break
                    if not chunk:
                        break
                    got += chunk
                self.assertTrue(got.endswith(b"\n"))
                for line in got.split(b"\n")[:-1]:
                    self.assertRegex(line, rb"^(NEXTCLOUD_|$|Config file|User added the list: |User find: |"
                                           rb"Run command: |Scan |\d+ output lines dropped)")
        finally:
            for fd in (reader, writer):
                if fd >= 0:
                    os.close(fd)

    def test_a_reader_that_drains_again_is_told_how_many_lines_were_dropped(self):
        reader, writer = os.pipe()
        try:
            with Service(CONFIG, stdout_fd=writer) as svc:
                os.close(writer)
                writer = -1
                svc.send(*[audit(b"user%04d" % n) for n in range(3000)])
                svc.send(audit(b"zed"))
                wait_until(lambda: any(s.argv == user_scan(b"zed") for s in svc.scans(finished_only=True)),
                           timeout=60, what="a later name's scan")
                got = b""
                os.set_blocking(reader, False)

                def report():
                    nonlocal got
                    try:
                        got += os.read(reader, 1 << 16)
                    except BlockingIOError:
                        pass
                    return re.search(rb"\n(\d+) output lines dropped\n", got)
                dropped = int(wait_until(report, timeout=30, what="the dropped lines' count").group(1))
                self.assertGreater(dropped, 0)
                self.assertIsNone(svc.proc.poll())
        finally:
            for fd in (reader, writer):
                if fd >= 0:
                    os.close(fd)


class StopTest(unittest.TestCase):
    def test_sigterm_ends_the_follower_and_every_running_scan(self):
        with Service(config(SCAN_STOP_GRACE_SECONDS=3)) as svc:
            # alice's stand-in ignores SIGTERM, so only the SIGKILL after the grace ends it.
            svc.script_docker("--path=alice ignore TERM hang", "--path=bob hang", "--path=carol sleep 30")
            follower = wait_until(svc.follower, what="the follower to run")
            svc.send(audit(b"alice"), audit(b"bob"), audit(b"carol"))
            wait_until(lambda: len(svc.scans()) == 3, what="three scans to start")
            pids = [s.pid for s in svc.scans()]
            processes = [int(p) for p in svc.descendants()]

            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.wait_exit(timeout=10), 0)
            # Each got its SIGKILL before the service exited; one that the
            # service did not reap itself (a docker client below the scan's
            # shell) may take a moment more to end.
            wait_until(lambda: not [p for p in processes + pids + [follower] if alive(p)], timeout=30,
                       what="no process of the service to be left")
            self.assertEqual(svc.stderr(), b"")


class SettingsTest(unittest.TestCase):
    def test_invalid_values_are_reported_once_and_the_defaults_hold(self):
        bad = (b"SCAN_CONCURRENCY=0\nSCAN_RETRY_MAX_SECONDS=soon\nSCAN_TIMEOUT_SECONDS=-5\n")
        targets = [b"user%d" % i for i in range(6)]
        with Service(CONFIG + bad, docker_sleep=1) as svc:
            svc.send(*[audit(t) for t in targets])
            svc.wait_for_scans(len(targets), timeout=15)
            self.assertEqual(peak_overlap(svc.scans()), 4, "the default cap")
            self.assertEqual(svc.stderr(), b"Invalid SCAN_CONCURRENCY, using 4: 0\n"
                                           b"Invalid SCAN_RETRY_MAX_SECONDS, using 300: soon\n"
                                           b"Invalid SCAN_TIMEOUT_SECONDS, using 0: -5\n")


if __name__ == "__main__":
    unittest.main()
