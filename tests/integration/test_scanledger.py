"""Every change followed by a successful scan, across stops, kills and
failures: the real binary with a state file, stopped and killed while scans
run and started again, on a journal that systemd-journal-remote writes and
the real journalctl reads."""

import os
import random
import signal
import time
import unittest

from harness import Service, alive, audit, descendants, kill_groups, user_scan, wait_until
from test_journal_position import PositionService, message, saved_state, wait_for_position

SANITIZED = bool(os.environ.get("QUILLMERE_SANITIZE"))

# occ as Nextcloud's console runs it: SIGTERM is trapped, "Interrupted by
# user" printed, and 0 returned after a partial scan. NEXTCLOUD_OCC_COMMAND
# starts it with "exec", so its status is the scan's.
TRAPPING_OCC = """#!/bin/bash
trap 'echo "Interrupted by user"; exit 0' TERM
docker exec --user www-data web /var/www/html/occ "$@" &
wait
"""


def cut_short(name: bytes):
    return b"Scan cut short by the stop, to run again at the next start: " + name


def scans_of(svc, name: bytes, finished_only=False):
    return [s for s in svc.scans(finished_only) if s.argv == user_scan(name)]


class StopDuringAScanTest(unittest.TestCase):
    def run_stop_and_restart(self, config=b"", prepare=lambda svc: None):
        with PositionService(config=config, start=False) as svc:
            prepare(svc)
            svc.script_docker("--path=dave hang")
            svc.start()
            wait_for_position(svc)
            svc.log(message(b"dave"))
            wait_until(lambda: scans_of(svc, b"dave"), what="dave's scan to start")
            self.assertEqual(svc.terminate(), 0)
            self.assertIn(cut_short(b"dave"), svc.stdout_lines())
            cursor, pending = saved_state(svc)
            self.assertEqual(pending, [b"pending 0 dave whole"], "dave is still owed")
            self.assertEqual(cursor, svc.journal_entries()[-1][b"__CURSOR"])

            svc.script_docker()
            svc.restart()
            wait_until(lambda: len(scans_of(svc, b"dave", finished_only=True)) == 1, what="dave's scan again")
            self.assertEqual(len(scans_of(svc, b"dave")), 2)
            wait_until(lambda: saved_state(svc)[1] == [], what="dave to be settled")
            self.assertEqual(svc.stderr(), b"")
            return svc.earlier_runs[0][0]

    def test_a_scan_running_at_sigterm_is_run_again_at_the_next_start(self):
        self.run_stop_and_restart()

    def test_a_scan_that_traps_sigterm_and_exits_0_is_run_again_all_the_same(self):
        def prepare(svc):
            with open(os.path.join(svc.workdir, "trapping-occ"), "w") as f:
                f.write(TRAPPING_OCC)
            os.chmod(os.path.join(svc.workdir, "trapping-occ"), 0o755)

        occ = b"NEXTCLOUD_OCC_COMMAND=exec ./trapping-occ\n"
        first_run = self.run_stop_and_restart(occ, prepare)
        self.assertIn(b"Interrupted by user", first_run, "the scan ran its trap and returned 0")


class FailingTargetTest(unittest.TestCase):
    def test_one_target_that_keeps_failing_holds_nobody_back_and_is_queued_at_the_restart(self):
        with PositionService(start=False) as svc:
            svc.script_docker("--path=bad exit 1")
            svc.start()
            wait_for_position(svc)
            svc.log(message(b"bad"), message(b"alice"), message(b"bob"))
            entries = svc.journal_entries(count=4)
            bob = entries[-1][b"__CURSOR"]
            wait_until(lambda: scans_of(svc, b"alice", True) and scans_of(svc, b"bob", True)
                       and len(scans_of(svc, b"bad", True)) >= 2, what="alice's, bob's and bad's scans")
            # The file moves on to bob's entry and owes only bad a scan.
            wait_until(lambda: saved_state(svc)[0] == bob and len(saved_state(svc)[1]) == 1,
                       what="the state with only bad pending")
            self.assertRegex(saved_state(svc)[1][0], rb"^pending [1-9][0-9]* bad whole$")
            self.assertEqual(svc.terminate(), 0)
            failures = len(scans_of(svc, b"bad"))

            svc.restart()
            # Queued at once: no entry names bad after the restart.
            wait_until(lambda: len(scans_of(svc, b"bad", True)) > failures, what="bad's scan after the restart")
            # A new target's scan has started after anything the restart
            # could have queued before it: the marks of older entries are
            # collected and started first.
            svc.log(message(b"zed"))
            wait_until(lambda: scans_of(svc, b"zed", True), what="zed's scan")
            self.assertEqual(len(scans_of(svc, b"alice")), 1, "alice was settled before the stop")
            self.assertEqual(len(scans_of(svc, b"bob")), 1, "bob was settled before the stop")


class SigchldIgnoredTest(unittest.TestCase):
    def test_a_service_started_with_sigchld_ignored_still_knows_each_scans_status(self):
        # A parent's SIG_IGN for SIGCHLD survives exec: the kernel would reap
        # every scan itself, and no status could be known.
        def ignore_sigchld():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        config = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\nSCAN_CONCURRENCY=1\n"
        with Service(config, preexec_fn=ignore_sigchld) as svc:
            svc.script_docker("--path=bad exit 1")
            svc.send(audit(b"bad"), audit(b"alice"))
            wait_until(lambda: scans_of(svc, b"alice", True), what="alice's scan after bad's")
            wait_until(lambda: b"Scan failed (exited with status 1), retry in 1 s: bad\n" in svc.stderr(), what="bad's failure")
            wait_until(lambda: len(scans_of(svc, b"bad")) >= 2, what="bad's retry")


class LongCommandTest(unittest.TestCase):
    def test_a_folder_command_over_the_argument_limit_scans_the_whole_target(self):
        config = (b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
                  b"NEXTCLOUD_DATA_DIRECTORY=/srv/nc\n")
        deep = b"/srv/nc/alice/files/" + b"d" * (200 << 10) + b"/x.txt"
        with Service(config) as svc:
            svc.send(audit(b"alice", path=deep))
            svc.wait_for_scans(1)
            self.assertEqual([s.argv for s in svc.scans()], [user_scan(b"alice")])
            self.assertEqual(svc.stderr(), b"Scan command too long, scanning the whole target instead: alice\n")


class KillPointTest(unittest.TestCase):
    """SIGKILL and SIGTERM at random moments while changes arrive and scans
    fail, hang or take long: after each restart, every change logged before
    the kill is covered by a successful scan that started after it."""

    ROUNDS = 20 if SANITIZED else 50
    TARGETS = [b"t%02d" % i for i in range(10)]

    def kill(self, svc, how):
        """Ends the run as systemd would: SIGKILL to every process of the
        unit; SIGTERM to every process at once (KillMode=control-group) or
        to the service alone (KillMode=mixed); what is left after the
        service has gone is killed."""
        if how == "kill":
            os.kill(svc.proc.pid, signal.SIGSTOP)
            below = descendants(svc.proc.pid)
            kill_groups(svc.proc.pid, below)
            svc.proc.wait()
        else:
            below = descendants(svc.proc.pid) if how == "term-all" else []
            for pid in [svc.proc.pid] + below:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
            svc.wait_exit(timeout=30)
        kill_groups(svc.proc.pid, svc.leftover_standins())
        wait_until(lambda: not any(alive(pid) for pid in svc.leftover_standins()), what="the unit to be empty")

    def uncovered(self, svc, changes):
        succeeded = {}
        for scan in svc.scans(finished_only=True):
            if scan.status == 0:
                succeeded.setdefault(tuple(scan.argv), []).append(scan.start)
        return [(name, at) for name, at in changes
                if not any(start > at for start in succeeded.get(tuple(user_scan(name)), []))]

    def test_no_change_is_lost_at_any_kill_point(self):
        rng = random.Random(16)
        behaviours = ["ok", "ok", "fail", "hang", "long"]
        lost = 0
        kills = {"kill": 0, "term-all": 0, "term": 0}
        began = time.monotonic()
        with PositionService(config=b"SCAN_CONCURRENCY=3\n") as svc:
            wait_for_position(svc)
            for _ in range(self.ROUNDS):
                steps = {"fail": "exit 1", "hang": "hang", "long": "sleep 0.3"}
                svc.script_docker(*[f"--path={name.decode()} {steps[kind]}" for name in self.TARGETS
                                    if (kind := rng.choice(behaviours)) != "ok"])
                changes = []
                for _ in range(rng.randrange(1, 6)):
                    name = rng.choice(self.TARGETS)
                    changes.append((name, time.time_ns()))
                    svc.log(message(name))
                    # Only the moment of the kill depends on this.
                    time.sleep(rng.random() * 0.15)
                how = rng.choice(list(kills))
                kills[how] += 1
                self.kill(svc, how)

                svc.script_docker()
                svc.restart()
                try:
                    wait_until(lambda: not self.uncovered(svc, changes), timeout=20,
                               what="a successful scan after each change")
                except AssertionError:
                    lost += len(self.uncovered(svc, changes))
        print(f"\nkill points: {self.ROUNDS} ({kills}), {lost} changes lost, {time.monotonic() - began:.1f} s",
              flush=True)
        self.assertEqual(lost, 0)


if __name__ == "__main__":
    unittest.main()
