"""Journal gaps and their reconcile, through the real binary on the real
journalctl following a journal that systemd-journal-remote writes: journald's
suppression entry, a saved position the journal no longer holds and an
unusable state file each bring one whole scan of every known target."""

import os
import time
import unittest

from harness import Service, audit, groupfolder_scan, user_scan, wait_until
from test_journal_position import PositionService, message, wait_for_position

SEEDS = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS=alice bob\nNEXTCLOUD_GROUPFOLDER_IDS=7\n"
DATA = b"/srv/nextcloud/data"
SUPPRESSION_ID = b"a596d6fe7bfa4994828e72309e95d61e"
# A cursor of the right form that no journal here holds.
FOREIGN_CURSOR = (b"s=0123456789abcdef0123456789abcdef;i=1;b=0123456789abcdef0123456789abcdef;"
                  b"m=1;t=1;x=1")


def log_suppression(journal, dropped: int, unit=b"smbd.service"):
    """journald's own entry for the lines its rate limit dropped, with the
    fields journald gives it; `journalctl -u smbd` shows it by its
    _UID=0 and OBJECT_SYSTEMD_UNIT."""
    fields = [
        b"__REALTIME_TIMESTAMP=%d" % (time.time_ns() // 1000),
        b"_BOOT_ID=" + journal.boot_id.encode(),
        b"_MACHINE_ID=" + journal.machine_id.encode(),
        b"_HOSTNAME=host",
        b"_SYSTEMD_UNIT=systemd-journald.service",
        b"_UID=0",
        b"_GID=0",
        b"_PID=250",
        b"_COMM=systemd-journal",
        b"SYSLOG_IDENTIFIER=systemd-journald",
        b"PRIORITY=5",
        b"MESSAGE_ID=" + SUPPRESSION_ID,
        b"OBJECT_SYSTEMD_UNIT=" + unit,
        b"N_DROPPED=%d" % dropped,
        b"MESSAGE=Suppressed %d messages from " % dropped + unit,
    ]
    journal.remote.stdin.write(b"\n".join(fields) + b"\n\n")
    journal.remote.stdin.flush()


def gap_lines(svc):
    return [line for line in svc.stderr().split(b"\n") if line.startswith(b"Journal gap: ")]


def argvs(svc):
    return [s.argv for s in svc.scans()]


def settle(svc, count, timeout=15):
    """Waits for `count` finished scans, then a while longer, so that a scan
    too many would show."""
    svc.wait_for_scans(count, timeout=timeout)
    time.sleep(0.5)
    return argvs(svc)


WHOLE_OF_KNOWN = sorted([user_scan(b"alice"), user_scan(b"bob"), groupfolder_scan(b"7"), user_scan(b"carol")])


class GapService(PositionService):
    """A PositionService with configured targets: alice, bob and group folder 7."""

    def __init__(self, config=b"", state_file=True, **kwargs):
        super().__init__(config=config, state_file=state_file, **kwargs)
        with open(os.path.join(self.workdir, "quillmere.config"), "wb") as f:
            f.write(SEEDS + config)
            if state_file:
                f.write(b"STATE_FILE=" + self.state_path.encode() + b"\n")
        self.state_file = state_file

    def start(self):
        super().start()
        if self.state_file:
            # The first start takes the newest entry as its position; an
            # entry logged before that would be taken as the position.
            if self.position() is None:
                wait_for_position(self)
        else:
            # `--since now` is taken when journalctl starts: a line logged
            # once it reads the journal file reaches it.
            self.wait_following()
        return self


class SuppressionTest(unittest.TestCase):
    def test_each_configured_and_seen_target_is_scanned_whole_once(self):
        scoped = b"NEXTCLOUD_DATA_DIRECTORY=" + DATA + b"\n"
        setups = [
            # name, configuration, state file, carol's path, carol's first scan
            ("short output", b"", False, b"/srv/share/x.txt", user_scan(b"carol")),
            ("a state file: export output", b"", True, b"/srv/share/x.txt", user_scan(b"carol")),
            # A write scans the file it wrote.
            ("scoped scans, short output", scoped, False, DATA + b"/carol/files/Docs/a.txt",
             user_scan(b"/carol/files/Docs/a.txt Suppressed 5 messages from smbd.service")),
            ("scoped scans, export output", scoped, True, DATA + b"/carol/files/Docs/a.txt",
             user_scan(b"/carol/files/Docs/a.txt Suppressed 5 messages from smbd.service")),
        ]
        for name, config, state_file, path, carol_scan in setups:
            with self.subTest(name), GapService(config=config, state_file=state_file) as svc:
                # A file named like journald's note is no gap.
                svc.log(message(b"carol", path=path + b" Suppressed 5 messages from smbd.service"))
                wait_until(lambda: svc.scans(finished_only=True), what="carol's scan")
                self.assertEqual(argvs(svc), [carol_scan])
                log_suppression(svc.journal, 2412)
                scans = settle(svc, 5)
                self.assertEqual(sorted(scans[1:]), WHOLE_OF_KNOWN, "one whole scan of each known target")
                self.assertEqual(gap_lines(svc), [
                    b"Journal gap: journald suppressed 2412 messages from smbd.service; 2412 lines lost; "
                    b"reconciling with whole scans of 4 targets"])

    def test_everything_adds_occs_scans_of_all(self):
        with GapService(config=b"RECONCILE_EVERYTHING=yes\n", state_file=False) as svc:
            log_suppression(svc.journal, 9)
            scans = settle(svc, 5)
            occ = [b"exec", b"--user", b"www-data", b"web", b"/var/www/html/occ"]
            self.assertEqual(sorted(scans), sorted([
                user_scan(b"alice"), user_scan(b"bob"), groupfolder_scan(b"7"),
                occ + [b"files:scan", b"--all"], occ + [b"groupfolders:scan", b"--all"]]))
            self.assertEqual(gap_lines(svc), [
                b"Journal gap: journald suppressed 9 messages from smbd.service; 9 lines lost; reconciling with "
                b"whole scans of 3 targets and occ's scans of every user and every group folder"])

    def test_gaps_during_a_reconcile_fold_into_one_more(self):
        with GapService(state_file=False, start=False) as svc:
            go = os.path.join(svc.workdir, "go")
            # alice's scans wait for `go`.
            svc.script_docker(f"--path=alice await {go}")
            svc.start()
            log_suppression(svc.journal, 1)
            wait_until(lambda: user_scan(b"alice") in argvs(svc), what="alice's reconcile scan")
            # Two more gaps while the first reconcile waits for alice, and a
            # line after them: once dave's scan starts, both gaps were read.
            log_suppression(svc.journal, 2)
            log_suppression(svc.journal, 3)
            svc.log(message(b"dave"))
            wait_until(lambda: user_scan(b"dave") in argvs(svc), what="dave's scan")
            self.assertEqual(len(gap_lines(svc)), 1)
            with open(go, "w"):
                pass
            wait_until(lambda: len(gap_lines(svc)) == 2, what="the second reconcile")
            scans = settle(svc, 8)
            self.assertEqual(gap_lines(svc), [
                b"Journal gap: journald suppressed 1 messages from smbd.service; 1 line lost; reconciling with "
                b"whole scans of 3 targets",
                b"Journal gap: journald suppressed 2 messages from smbd.service, journald suppressed 3 messages "
                b"from smbd.service; 5 lines lost; reconciling with whole scans of 4 targets"])
            self.assertEqual(scans.count(user_scan(b"alice")), 2, "the held scan and one more")
            self.assertEqual(scans.count(user_scan(b"bob")), 2)
            self.assertEqual(scans.count(groupfolder_scan(b"7")), 2)
            self.assertEqual(scans.count(user_scan(b"dave")), 2)


    def test_a_gap_behind_a_failing_target_reconciles_every_other_target_at_once(self):
        with GapService(state_file=False, start=False) as svc:
            # alice's scans always fail: she keeps retrying for as long as the test runs.
            svc.script_docker("--path=alice exit 1")
            svc.start()
            log_suppression(svc.journal, 1)
            wait_until(lambda: argvs(svc).count(user_scan(b"bob")) == 1
                       and argvs(svc).count(groupfolder_scan(b"7")) == 1
                       and user_scan(b"alice") in argvs(svc), what="the first reconcile")
            svc.wait_for_scans(3, timeout=15)
            log_suppression(svc.journal, 2)
            wait_until(lambda: len(gap_lines(svc)) == 2, what="the second reconcile, with alice still failing")
            wait_until(lambda: argvs(svc).count(user_scan(b"bob")) == 2
                       and argvs(svc).count(groupfolder_scan(b"7")) == 2, what="the others' second whole scans")
            self.assertEqual(gap_lines(svc)[1], b"Journal gap: journald suppressed 2 messages from smbd.service; "
                             b"2 lines lost; reconciling with whole scans of 3 targets")
            self.assertIn(b"Scan failed", svc.stderr())


class StartGapTest(unittest.TestCase):
    def test_targets_owed_in_the_state_file_are_known_to_the_reconcile(self):
        with GapService(start=False) as svc:
            go = os.path.join(svc.workdir, "go")
            # zoe's restored scan waits for `go`, so that she is still owed
            # when the gap is found.
            svc.script_docker(f"--path=zoe await {go}")
            with open(svc.state_path, "wb") as f:
                f.write(FOREIGN_CURSOR + b"\npending 0 zoe whole\n")
            svc.start()
            wait_until(lambda: gap_lines(svc), what="the reconcile")
            self.assertEqual(gap_lines(svc), [
                b"Journal gap: the saved journal position was not found; reconciling with whole scans of 4 "
                b"targets"])
            with open(go, "w"):
                pass
            scans = settle(svc, 4)
            self.assertEqual(sorted(set(map(tuple, scans))),
                             sorted(map(tuple, [user_scan(b"alice"), user_scan(b"bob"), groupfolder_scan(b"7"),
                                                user_scan(b"zoe")])))
            # Her reconcile folds into the restored scan if that had not
            # started yet, or follows it.
            self.assertIn(scans.count(user_scan(b"zoe")), (1, 2))
            self.assertEqual(len(scans), 3 + scans.count(user_scan(b"zoe")))

    def test_a_saved_position_the_journal_does_not_hold_reconciles_the_configured_targets(self):
        with GapService(start=False) as svc:
            with open(svc.state_path, "wb") as f:
                f.write(FOREIGN_CURSOR + b"\n")
            svc.start()
            scans = settle(svc, 3)
            self.assertEqual(sorted(scans),
                             sorted([user_scan(b"alice"), user_scan(b"bob"), groupfolder_scan(b"7")]))
            self.assertEqual(gap_lines(svc), [
                b"Journal gap: the saved journal position was not found; reconciling with whole scans of 3 "
                b"targets"])
            # Once they have succeeded, the position moves on past the gap.
            wait_until(lambda: svc.position() == svc.journal_entries()[-1][b"__CURSOR"] + b"\n",
                       what="the position to move on")

    def test_an_unusable_state_file_reconciles_the_configured_targets(self):
        with GapService(start=False) as svc:
            with open(svc.state_path, "wb") as f:
                f.write(b"garbage\n")
            svc.start()
            scans = settle(svc, 3)
            self.assertEqual(sorted(scans),
                             sorted([user_scan(b"alice"), user_scan(b"bob"), groupfolder_scan(b"7")]))
            self.assertEqual(gap_lines(svc), [
                b"Journal gap: the state file could not be used at start; reconciling with whole scans of 3 "
                b"targets"])
            wait_for_position(svc, other_than=b"garbage\n")


if __name__ == "__main__":
    unittest.main()
