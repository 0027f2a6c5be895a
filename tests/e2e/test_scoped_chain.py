"""Scoped scans on the genuine chain: smbclient -> smbd -> journald -> journalctl
-> quillmere, with the example configuration's NEXTCLOUD_DATA_DIRECTORY set.

Each step runs one smbclient command in alice's share and waits until the
chain is quiet. smbd logs several lines for one command (create_file, then
the write or the rename), and how they split over scans is up to timing: the
first line may start a scan before the rest arrive. So each step checks the
exact command line of every scan against the few that its lines can give,
and that every entry a line changed is covered by a scan that started after
journald took that line.

Run through tests/e2e/run, which gives these tests their own mount namespace.
"""

import json
import os
import pwd
import signal
import subprocess
import sys
import time
import unittest

from samba_chain import (DOCKER_STANDIN, EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO, QuillmereRun,
                         SambaChain, enter_chain_for_class, recorded_calls, wait_until)

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
RECORDING_DOCKER = DOCKER_STANDIN
EXAMPLE_CONFIG = os.path.join(REPO, "dist", "quillmere.config")
USER_SHARE = "nextcloud"
GROUPFOLDER_SHARE = "projects"
# How long the chain must stay unchanged to count as quiet: journald hands
# lines to its followers in batches, 250 to 500 ms apart.
QUIET_SECONDS = 1.5
FOLD_SCAN_SECONDS = 4


def example_data_directory():
    """The data directory that the shipped configuration suggests, uncommented."""
    with open(EXAMPLE_CONFIG) as f:
        for line in f:
            if line.startswith("#NEXTCLOUD_DATA_DIRECTORY="):
                return line.strip().partition("=")[2]
    raise AssertionError("the example configuration names no NEXTCLOUD_DATA_DIRECTORY")


DATA_DIRECTORY = example_data_directory()
CONFIG = (b"NEXTCLOUD_CONTAINER_NAME=nextcloud\n"
          b"NEXTCLOUD_USERS=alice\n"
          b"NEXTCLOUD_GROUPFOLDER_IDS=" + EXAMPLE_GROUPFOLDER_ID.encode() + b"\n"
          b"NEXTCLOUD_DATA_DIRECTORY=" + DATA_DIRECTORY.encode() + b"\n")
ALICE_FILES = f"{DATA_DIRECTORY}/alice/files"

OCC = ["exec", "--user", "www-data", "nextcloud", "/var/www/html/occ"]


def scan(folder, shallow=False):
    """alice's scan of `folder` ("" for her files' top), as docker gets it."""
    return tuple(OCC + ["files:scan", f"--path=/alice/files{folder}"] + (["--shallow"] if shallow else []))


GROUPFOLDER_SCAN = tuple(OCC + ["groupfolder:scan", "--", EXAMPLE_GROUPFOLDER_ID])

# Each step: the smbclient command, an operation that its lines must hold,
# the scans its lines may give, and those that may be its last (the one
# that covers its last line). The lines are what Samba 4.17 logs for them.
STEPS = [
    # mkdirat and create_file of Docs: her top's own entries.
    ("mkdir Docs", "mkdirat", {scan("", True)}, {scan("", True)}),
    # create_file, pwrite_send and pwrite_recv of Docs/a.txt, then fntimes,
    # whose time fields after the path make its scan recursive: a field after
    # the path may be the tail of a name cut at a "|".
    ("put report.txt Docs/a.txt", "fntimes", {scan("/Docs", True), scan("/Docs")}, {scan("/Docs")}),
    ("mkdir Docs/Sub", "mkdirat", {scan("/Docs", True)}, {scan("/Docs", True)}),
    # An open of Docs/a.txt, then a rename with two paths: recursive.
    ("rename Docs/a.txt Docs/Sub/b.txt", "renameat", {scan("/Docs", True), scan("/Docs")}, {scan("/Docs")}),
    # A folder moved out of Docs to the top, content and all.
    ("rename Docs/Sub Old", "renameat", {scan("/Docs", True), scan("")}, {scan("")}),
    # An open of Old (an entry of the top), one of Old/b.txt, and the unlink.
    ("del Old/b.txt", "unlinkat", {scan("", True), scan("/Old", True), scan("")},
     {scan("/Old", True), scan("")}),
    ("rmdir Old", "unlinkat", {scan("", True)}, {scan("", True)}),
]


def nextcloud_folder_of(entry):
    """The Nextcloud path of the folder that holds `entry`, a path under
    ALICE_FILES (F itself stands for its own folder)."""
    rest = entry[len(ALICE_FILES):]
    return "/alice/files" + rest[:rest.rfind("/")] if rest else "/alice/files"


def covers(argv, entry):
    """True when a scan with this argv rescans the folder that holds `entry`."""
    path = argv[6][len("--path="):]
    if path == "alice":
        return True
    folder = nextcloud_folder_of(entry)
    if "--shallow" in argv:
        return folder == path
    return folder == path or folder.startswith(path + "/")


class ScopedChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chain = SambaChain(users=("alice",), relay=RELAY, log=lambda t: print(t, file=sys.stderr))
        enter_chain_for_class(cls)

    def journal_entries(self):
        """(realtime in ns, message) of each audit line in smbd.service's journal so far."""
        argv = ["journalctl", "-u", "smbd", "-o", "json", "--no-pager"]
        if self.chain.mode == "relay":
            argv.insert(1, f"--directory={self.chain.journal_dir}")
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout
        entries = []
        for text in out.splitlines():
            entry = json.loads(text)
            message = entry.get("MESSAGE")
            if isinstance(message, list):  # journalctl's form of a message that is not UTF-8
                message = bytes(message).decode(errors="replace")
            if isinstance(message, str) and "|" in message:
                entries.append((int(entry["__REALTIME_TIMESTAMP"]) * 1000, message))
        return entries

    @staticmethod
    def scans(quillmere):
        """(start, end, argv) of each docker call so far, oldest first; end is 0 while it runs."""
        return sorted((start, end, tuple(a.decode() for a in argv))
                      for _, argv, start, end in recorded_calls(quillmere.docker_log))

    def start_quillmere(self, config=CONFIG, env=None):
        quillmere = QuillmereRun(BINARY, self.chain, config, RECORDING_DOCKER, env=env)
        quillmere.__enter__()
        self.addCleanup(quillmere.stop)
        # It follows the journal from now on.
        self.entries_unseen = len(self.journal_entries())
        return quillmere

    def run_until_quiet(self, quillmere, share, commands, operation):
        """Runs the smbclient commands and waits until their lines hold `operation`,
        quillmere has read every line of the journal since it started, and every
        scan, a running one too, has ended, with nothing new for QUIET_SECONDS.
        Returns the new entries and the scans that started meanwhile."""
        entries_before = len(self.journal_entries())
        scans_before = len(self.scans(quillmere))
        self.chain.smbclient(share, "alice", commands, cwd=self.files)
        last = {"state": None, "since": 0.0}

        def quiet():
            journal = self.journal_entries()
            entries = journal[entries_before:]
            every_scan = self.scans(quillmere)
            scans = every_scan[scans_before:]
            finds = [l for l in quillmere.stdout_lines() if l.startswith("User find: ")]
            state = (len(entries), len(finds), len(scans))
            seen = any(m.split("|")[4:5] == [operation] for _, m in entries)
            read = len(journal) - self.entries_unseen
            running = sum(1 for _, end, _ in every_scan if not end)
            last["shown"] = (f"{len(entries)} new lines, {operation} {'among them' if seen else 'not among them'}; "
                             f"quillmere read {len(finds)} of the {read} lines since its start; "
                             f"{running} scans running")
            settled = seen and len(finds) == read and not running
            if state != last["state"] or not settled:
                last.update(state=state, since=time.monotonic())
                return None
            return (entries, scans) if time.monotonic() - last["since"] >= QUIET_SECONDS else None

        try:
            return wait_until(quiet, 30, f"the chain to be quiet after {commands!r}")
        except AssertionError as timeout:
            raise AssertionError(f"{timeout}: {last.get('shown')}") from None

    def test_smbclients_changes_scan_the_folders_they_changed(self):
        self.assertEqual(DATA_DIRECTORY, NEXTCLOUD_DATA, "the example shares lie under the data directory")
        quillmere = self.start_quillmere()
        for command, operation, allowed, last in STEPS:
            with self.subTest(command=command):
                entries, scans = self.run_until_quiet(quillmere, USER_SHARE, command, operation)
                shown = "\n".join(m for _, m in entries) + "\n" + "\n".join(map(str, scans))
                self.assertTrue(scans, shown)
                for _, _, argv in scans:
                    self.assertIn(argv, allowed, shown)
                self.assertIn(scans[-1][2], last, shown)

                # Each entry that a line names is covered by a scan that
                # started after journald took the line.
                for at, message in entries:
                    fields = message.split("|")
                    self.assertEqual(fields[3], "alice", shown)
                    paths = [f for f in fields[4:] if f == ALICE_FILES or f.startswith(ALICE_FILES + "/")]
                    self.assertTrue(paths, f"no path under the data directory: {message}")
                    for entry in paths:
                        self.assertTrue(any(start > at and covers(argv, entry) for start, _, argv in scans),
                                        f"{entry} of {message!r} is not covered:\n{shown}")

        self.assertIn("Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan "
                      "--path='/alice/files/Docs' --shallow", quillmere.stdout_lines())
        self.assertEqual(quillmere.stderr(), "", "every line named a path under the data directory")

    def test_changes_during_a_scan_fold_into_one_recursive_scan_of_their_common_folder(self):
        www = pwd.getpwnam("www-data")
        for folder in ("Fold", "Fold/Reports", "Fold/Letters"):
            os.mkdir(f"{ALICE_FILES}/{folder}")
            os.chown(f"{ALICE_FILES}/{folder}", www.pw_uid, www.pw_gid)
        # Long enough for the second session's lines to reach quillmere
        # while the first scan runs.
        quillmere = self.start_quillmere(env={"QUILLMERE_DOCKER_SLEEP": str(FOLD_SCAN_SECONDS)})
        self.chain.smbclient(USER_SHARE, "alice", "put report.txt Fold/start.txt", cwd=self.files)
        wait_until(lambda: self.scans(quillmere), 30, "the first scan to start")
        entries, scans = self.run_until_quiet(
            quillmere, USER_SHARE, "put report.txt Fold/Reports/a.txt; put report.txt Fold/Letters/b.txt",
            "pwrite_send")
        shown = "\n".join(m for _, m in entries) + "\n" + "\n".join(map(str, self.scans(quillmere)))
        first, *rest = self.scans(quillmere)
        self.assertLess(max(at for at, _ in entries), first[1], "the lines came during the first scan\n" + shown)
        # The first put's create_file may start the first scan alone; its
        # write then folds into the next one with the others.
        self.assertIn(first[2], (scan("/Fold", True), scan("/Fold")), shown)
        self.assertEqual([argv for _, _, argv in rest], [scan("/Fold")], shown)
        self.assertGreaterEqual(rest[0][0], first[1], "one scan of her at a time")
        self.assertEqual(quillmere.stderr(), "")

    def test_a_put_in_a_group_folders_share_scans_the_whole_folder(self):
        quillmere = self.start_quillmere()
        for command, operation in (("mkdir Plans", "mkdirat"), ("put report.txt Plans/r.txt", "pwrite_send")):
            with self.subTest(command=command):
                entries, scans = self.run_until_quiet(quillmere, GROUPFOLDER_SHARE, command, operation)
                self.assertTrue(scans)
                self.assertEqual({argv for _, _, argv in scans}, {GROUPFOLDER_SCAN})
        self.assertEqual(quillmere.stderr(), "", "a group folder's lines need no path")


    def test_smbd_names_a_share_reached_through_a_symlink_by_its_real_path(self):
        # smbd resolves a share's path when it connects, so the setting must
        # be the data directory with symlinks resolved. Spelled through the
        # link, it matches no path: whole scans, and the stderr line says so.
        link = "/srv/data-link"
        os.symlink(NEXTCLOUD_DATA, link)
        with open(self.chain.smb_conf, "a") as f:
            f.write(f"[linked]\n   path = {link}/%U/files\n   read only = no\n   force user = www-data\n"
                    "   force group = www-data\n   vfs objects = full_audit\n   full_audit:prefix = %U|%I|%m|%U\n")
        os.kill(self.chain.smbd.pid, signal.SIGHUP)
        wait_until(lambda: self.chain.try_smbclient("linked", "alice", "ls")[0] == 0, 30, "smbd to offer the share")

        through_link = CONFIG.replace(DATA_DIRECTORY.encode(), link.encode())
        for config, expected, stderr in (
                (through_link, {tuple(OCC + ["files:scan", "--path=alice"])},
                 "No path under NEXTCLOUD_DATA_DIRECTORY, scanning the whole storage of: alice\n"),
                (CONFIG, {scan("", True), scan("")}, "")):
            with self.subTest(config=config):
                quillmere = self.start_quillmere(config)
                entries, scans = self.run_until_quiet(quillmere, "linked", "put report.txt linked.txt", "pwrite_send")
                self.assertTrue(all(f"{ALICE_FILES}/linked.txt" in m for _, m in entries), entries)
                self.assertTrue(scans)
                self.assertLessEqual({argv for _, _, argv in scans}, expected)
                self.assertEqual(quillmere.stderr(), stderr)
                quillmere.stop()


if __name__ == "__main__":
    unittest.main()
