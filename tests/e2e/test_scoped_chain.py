"""Scoped scans on the genuine chain that ends in the kit's real Nextcloud:
smbclient -> smbd -> journald -> journalctl -> quillmere -> occ, with the
example configuration's NEXTCLOUD_DATA_DIRECTORY set.

Each step runs smbclient commands in alice's share and waits until the
chain is quiet. smbd logs several lines for one command (create_file, then
the write or the rename), and how they split over scans is up to timing: the
first line may start a scan before the rest arrive. So each step checks the
exact command line of every scan against the few that its lines can give,
and Nextcloud's file cache against the disk: the same entries, sizes and
times, no folder left at size -1.

quillmere runs the example's docker command; the "docker" it finds records
each call (its arguments, start and end) and runs the kit's occ with the
arguments after the container's occ path, as `docker exec` would.

Run through tests/e2e/run, which gives these tests their own mount namespace.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from samba_chain import (EXAMPLE_GROUPFOLDER_ID, NEXTCLOUD_DATA, REPO, QuillmereRun, SambaChain,
                         enter_chain_for_class, wait_until)

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
EXAMPLE_CONFIG = os.path.join(REPO, "dist", "quillmere.config")
USER_SHARE = "nextcloud"
GROUPFOLDER_SHARE = "projects"
GROUPFOLDER = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
# How long the chain must stay unchanged to count as quiet: journald hands
# lines to its followers in batches, 250 to 500 ms apart.
QUIET_SECONDS = 1.5
FOLD_SCAN_SECONDS = 4
SERVER = "/var/lib/quillmere-scoped-chain/nextcloud"

# A docker that records each call in $QUILLMERE_DOCKER_LOG, one file each
# (start time, end time, then the arguments, each ended by NUL), and runs
# the kit's occ for `docker exec --user www-data <container> <occ> ARGS`.
# Each file is written under another name and renamed into place, so that a
# reader never finds one half written.
RECORDING_DOCKER = f"""#!/bin/sh
call="$QUILLMERE_DOCKER_LOG/$(date +%s%N)-$$"
start=$(date +%s%N)
printf '%s\\0' "$@" > "$call.argv.part" && mv "$call.argv.part" "$call.argv"
[ -n "$QUILLMERE_SCAN_SLEEP" ] && sleep "$QUILLMERE_SCAN_SLEEP"
shift 5
runuser -u www-data -- php {SERVER}/occ "$@" > "$call.out" 2>&1
status=$?
cat "$call.out"
printf '%s %s\\n' "$start" "$(date +%s%N)" > "$call.times.part" && mv "$call.times.part" "$call.times"
exit $status
"""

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
# The group folder's mount and member, resolved once from occ's own lists.
MOUNT_RESOLUTION = {tuple(OCC + ["groupfolders:list", "--output=json"]),
                    tuple(OCC + ["group:list", "--output=json", "--", "projects"])}


def member_scan(path):
    """A scan of the group folder's `path` through alice's view of it (mounted at Projects)."""
    return tuple(OCC + ["files:scan", f"--path=/alice/files/Projects{path}"])

# Each step: the smbclient commands, an operation that its lines must hold
# (None: lines that change nothing), and the scans its lines may give. The
# lines are what Samba 4.17 logs for them under the example's audited
# operations; the opens among them (create_file with disposition open)
# change nothing. Samba 4.22 makes each folder under a temporary name and
# renames it into place: its mkdirat of that name changes nothing, and the
# rename costs what 4.17's mkdirat costs, so the scans are the same.
TWENTY = [f"f{i}.txt" for i in range(20)]
STEPS = [
    # mkdirat and create_file of Docs: the new folder itself, with all below.
    ("mkdir Docs", "mkdirat", {scan("/Docs")}),
    # create_file, pwrite_send, pwrite_recv and fntimes of one file: that file.
    ("put report.txt Docs/a.txt", "fntimes", {scan("/Docs/a.txt")}),
    # Browsing and reading: opens only, no scan at all.
    ("ls; cd Docs; ls; get a.txt /dev/null", None, set()),
    # Twenty puts into one folder: each file, or the folder shallow.
    ("cd Docs; " + "; ".join(f"put report.txt {name}" for name in TWENTY), "fntimes",
     {scan(f"/Docs/{name}") for name in TWENTY} | {scan("/Docs", True)}),
    # A delete: its folder, shallow, never wider.
    ("del Docs/a.txt", "unlinkat", {scan("/Docs", True)}),
    # A new folder and a put into it: the folder, sized, or the file in it.
    ("mkdir New; put report.txt New/r.txt", "fntimes", {scan("/New"), scan("/New/r.txt")}),
    # A rename: the old name's folder shallow and the new name, never their
    # common folder recursively.
    ("rename Docs/f0.txt Docs/g0.txt", "renameat", {scan("/Docs/g0.txt"), scan("/Docs", True)}),
    ("rename Docs/f1.txt New/f1.txt", "renameat", {scan("/New/f1.txt"), scan("/Docs", True)}),
    # A tree made, then deleted entry by entry, deepest first.
    ("mkdir Tree; mkdir Tree/Sub; put report.txt Tree/Sub/x.txt; put report.txt Tree/y.txt", "fntimes",
     {scan("/Tree"), scan("/Tree/Sub"), scan("/Tree/Sub/x.txt"), scan("/Tree/y.txt"), scan("/Tree", True)}),
    # Deleted: the nearest folder still there, shallow, after New's own
    # shallow scan (New gained f1.txt unseen, and a shallow scan of the top
    # would leave it unsized).
    ("deltree Tree", "unlinkat", {scan("/Tree/Sub", True), scan("/Tree", True), scan("/Tree"), scan("", True),
                                  scan("/New", True)}),
]


def changes_something(message):
    """True for an audit line that quillmere marks: under the example's
    operations, all but the opens and those that name only Samba's temporary
    name of a folder being made (4.22's mkdirat of ".::TMPNAME:D:..."), in a
    user's files and a group folder's alike."""
    fields = message.split("|")
    if fields[4:5] == ["create_file"] and fields[8:9] == ["open"]:
        return False
    paths = [field for field in fields[6:] if field.startswith("/")]
    temporary = bool(paths) and all("/.::TMPNAME:" in path for path in paths)
    return not temporary


class ScopedChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if RELAY:
            # The forced relay tests the journal's side only; this chain adds nothing to it.
            raise unittest.SkipTest("the Nextcloud chain runs in the journald variant")
        # A server directory of this test's own: its mount point is shared
        # with no other chain on the host.
        cls.chain = SambaChain(users=("alice",), relay=RELAY, nextcloud=True, nextcloud_server=SERVER,
                               log=lambda t: print(t, file=sys.stderr))
        enter_chain_for_class(cls)
        cls.nc = cls.chain.nextcloud
        cls.recording_docker = os.path.join(cls.chain.tmp, "recording-docker")
        with open(cls.recording_docker, "w") as f:
            f.write(RECORDING_DOCKER)
        os.chmod(cls.recording_docker, 0o755)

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
        calls = []
        for name in os.listdir(quillmere.calls):
            if not name.endswith(".argv"):
                continue
            base = os.path.join(quillmere.calls, name[:-len(".argv")])
            with open(base + ".argv", "rb") as f:
                argv = tuple(a.decode() for a in f.read().split(b"\0")[:-1])
            start, end = int(name.split("-")[0]), 0
            if os.path.exists(base + ".times"):
                with open(base + ".times") as f:
                    start, end = map(int, f.read().split())
            calls.append((start, end, argv))
        return sorted(calls)

    def start_quillmere(self, config=CONFIG, env=None):
        calls = os.path.join(self.chain.tmp, f"calls-{time.monotonic_ns()}")
        os.mkdir(calls)
        quillmere = QuillmereRun(BINARY, self.chain, config, self.recording_docker,
                                 env={**(env or {}), "QUILLMERE_DOCKER_LOG": calls})
        quillmere.calls = calls
        quillmere.__enter__()
        self.addCleanup(quillmere.stop)
        # It follows the journal from now on.
        self.entries_unseen = len(self.journal_entries())
        return quillmere

    def run_until_quiet(self, quillmere, share, commands, operation):
        """Runs the smbclient commands and waits until their lines hold `operation`
        (or are there, for None), quillmere has announced every line since it
        started that changes something, and every scan, a running one too, has
        ended, with nothing new for QUIET_SECONDS. Returns the new entries and
        the scans that started meanwhile."""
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
            seen = bool(entries) if operation is None else any(m.split("|")[4:5] == [operation] for _, m in entries)
            read = sum(1 for _, m in journal[self.entries_unseen:] if changes_something(m))
            running = sum(1 for _, end, _ in every_scan if not end)
            last["shown"] = (f"{len(entries)} new lines, {operation} {'among them' if seen else 'not among them'}; "
                             f"quillmere marked {len(finds)} of the {read} changes since its start; "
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

    @staticmethod
    def occ_output(quillmere):
        """What occ printed for each call so far."""
        texts = []
        for name in sorted(os.listdir(quillmere.calls)):
            if name.endswith(".out"):
                with open(os.path.join(quillmere.calls, name), errors="replace") as f:
                    texts.append(f.read())
        return "\n".join(texts)

    def assert_cache_is_disk(self, target, shown):
        self.assertEqual(self.nc.tree_differences(target), [], f"the file cache of {target}:\n{shown}")

    def test_smbclients_changes_scan_what_they_changed(self):
        self.assertEqual(DATA_DIRECTORY, NEXTCLOUD_DATA, "the example shares lie under the data directory")
        # What the class's other tests left unseen by their services (a folder
        # that gained a name, which a service remembers in memory only) is
        # seen first, as after a restart and Nextcloud's own background scan.
        self.nc.occ("files:scan", "--path=alice", check=True)
        quillmere = self.start_quillmere()
        for commands, operation, allowed in STEPS:
            with self.subTest(commands=commands):
                entries, scans = self.run_until_quiet(quillmere, USER_SHARE, commands, operation)
                shown = "\n".join(m for _, m in entries) + "\n" + "\n".join(map(str, scans))
                self.assertEqual(bool(scans), bool(allowed), shown)
                for _, _, argv in scans:
                    self.assertIn(argv, allowed, shown)
                self.assertEqual(sum(1 for _, m in entries if m.split("|")[3] != "alice"), 0, shown)
                self.assert_cache_is_disk("alice", shown)

        runs = quillmere.stdout_lines()
        self.assertIn("Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan "
                      "--path='/alice/files/Docs/a.txt'", runs)
        self.assertIn("Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan "
                      "--path='/alice/files/Docs' --shallow", runs)
        self.assertNotIn("Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan "
                         "--path='alice'", runs)
        # Every line named a path under the data directory. The one thing
        # said: a folder of the deleted tree gone before its shallow scan
        # started, which then scans the nearest folder still there.
        for problem in quillmere.stderr().splitlines():
            self.assertTrue(problem.startswith("Scan failed (Path not found: /alice/files/Tree"),
                            quillmere.stderr() + self.occ_output(quillmere))

    def test_changes_during_a_scan_fold_into_one_more_pass_of_what_they_changed(self):
        self.chain.smbclient(USER_SHARE, "alice", "mkdir Fold; mkdir Fold/Reports; mkdir Fold/Letters", cwd=self.files)
        self.nc.occ("files:scan", "--path=/alice/files/Fold", check=True)
        # Long enough for the second session's lines to reach quillmere
        # while the first scan runs.
        quillmere = self.start_quillmere(env={"QUILLMERE_SCAN_SLEEP": str(FOLD_SCAN_SECONDS)})
        self.chain.smbclient(USER_SHARE, "alice", "put report.txt Fold/start.txt", cwd=self.files)
        wait_until(lambda: self.scans(quillmere), 30, "the first scan to start")
        entries, scans = self.run_until_quiet(
            quillmere, USER_SHARE, "put report.txt Fold/Reports/a.txt; put report.txt Fold/Letters/b.txt",
            "fntimes")
        shown = "\n".join(m for _, m in entries) + "\n" + "\n".join(map(str, self.scans(quillmere)))
        first, *rest = self.scans(quillmere)
        self.assertLess(max(at for at, _ in entries), first[1], "the lines came during the first scan\n" + shown)
        # The first put's create_file may start the first scan alone; its
        # other lines then fold into the next pass with the others: one scan
        # of each file, never of their common folder.
        self.assertEqual(first[2], scan("/Fold/start.txt"), shown)
        self.assertLessEqual({scan("/Fold/Reports/a.txt"), scan("/Fold/Letters/b.txt")},
                             {argv for _, _, argv in rest}, shown)
        self.assertLessEqual({argv for _, _, argv in rest},
                             {scan("/Fold/Reports/a.txt"), scan("/Fold/Letters/b.txt"), scan("/Fold/start.txt")}, shown)
        self.assertGreaterEqual(rest[0][0], first[1], "one scan of her at a time")
        self.assert_cache_is_disk("alice", shown)
        self.assertEqual(quillmere.stderr(), "")

    def test_a_put_in_a_group_folders_share_scans_it_through_a_members_view_and_browsing_nothing(self):
        quillmere = self.start_quillmere()
        for command, operation, expected in (("mkdir Plans", "mkdirat", MOUNT_RESOLUTION | {member_scan("/Plans")}),
                                             ("put report.txt Plans/r.txt", "fntimes", {member_scan("/Plans/r.txt")}),
                                             ("ls; cd Plans; ls; get r.txt /dev/null", None, set())):
            with self.subTest(command=command):
                etag = self.nc.etag(GROUPFOLDER)
                entries, scans = self.run_until_quiet(quillmere, GROUPFOLDER_SHARE, command, operation)
                self.assertEqual({argv for _, _, argv in scans}, expected)
                self.assert_cache_is_disk(GROUPFOLDER, "\n".join(m for _, m in entries))
                # A change moves the root's etag, which sync clients poll.
                self.assertEqual(self.nc.etag(GROUPFOLDER) != etag, bool(expected))
        self.assertEqual(quillmere.stderr(), "", "a group folder's lines need no path")

    def test_smbd_writes_each_operation_as_the_fixture_holds_it(self):
        # The table of operations (src/auditline.cpp, src/auditedoperations.cpp)
        # is checked against the fixture of each Samba release,
        # tests/fixtures/smbd-<release>-audit-lines.txt; this checks the
        # fixture of this smbd's release against it: every operation that
        # full_audit logs for these commands has the fixture's layout (how
        # many fields follow the result, and which of them are absolute
        # paths). With QUILLMERE_CAPTURE_AUDIT_LINES naming a file, one line
        # of each operation (create_file and openat once per form) goes there
        # first: that is how each fixture was made.
        version = subprocess.run(["smbd", "--version"], capture_output=True, text=True).stdout
        release = re.search(r"Version (\d+\.\d+)", version).group(1)
        with open(os.path.join(REPO, "tests", "fixtures", f"smbd-{release}-audit-lines.txt")) as f:
            fixture = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]

        def shape(message):
            fields = message.split("|")[6:]
            return len(fields), tuple(i for i, field in enumerate(fields) if field.startswith("/"))

        def key(message):
            return message.split("|")[4]

        expected = {}
        for message in fixture:
            expected.setdefault(key(message), set()).add(shape(message))
        with open(self.chain.smb_conf, "a") as f:
            f.write(f"[everything]\n   path = {NEXTCLOUD_DATA}/%U/files/everything\n   read only = no\n"
                    "   force user = www-data\n   force group = www-data\n   vfs objects = full_audit\n"
                    "   full_audit:prefix = %U|%I|%m|%U\n   full_audit:success = all\n   full_audit:failure = all\n")
        os.makedirs(f"{ALICE_FILES}/everything", exist_ok=True)
        shutil.chown(f"{ALICE_FILES}/everything", "www-data", "www-data")
        os.kill(self.chain.smbd.pid, signal.SIGHUP)
        wait_until(lambda: self.chain.try_smbclient("everything", "alice", "ls")[0] == 0, 30, "smbd to offer the share")
        before = len(self.journal_entries())
        for commands in ("ls", "mkdir D", "put report.txt D/a.txt", "get D/a.txt /dev/null", "cd D; ls",
                         "rename D/a.txt D/b.txt", "utimes D/b.txt 2020:01:01-00:00:00 -1 -1 -1",
                         "hardlink D/b.txt D/c.txt", "symlink D/b.txt D/s.txt", "allinfo D/b.txt",
                         "put report.txt D/b.txt", "mkdir E; rename D/c.txt E/c.txt", "del E/c.txt", "deltree D",
                         "rmdir E"):
            self.chain.try_smbclient("everything", "alice", commands, cwd=self.files)
        wait_until(lambda: any(m.split("|")[4:5] == ["unlinkat"] and m.endswith("/everything/E")
                               for _, m in self.journal_entries()[before:]), 30, "the last command's lines")
        seen = {}
        forms = {}
        # Only this share's lines come now, all of them alice's.
        for _, message in self.journal_entries()[before:]:
            seen.setdefault(key(message), message)
            fields = message.split("|")
            if fields[4] in ("create_file", "openat"):
                forms.setdefault((fields[4], tuple(fields[7:9] if fields[4] == "create_file" else fields[6:7])),
                                 message)
        capture = os.environ.get("QUILLMERE_CAPTURE_AUDIT_LINES")
        if capture:
            with open(capture, "w") as f:
                f.writelines(m + "\n" for m in [seen[k] for k in sorted(seen)] +
                             [m for m in forms.values() if m not in seen.values()])
        for k, message in sorted(seen.items()):
            with self.subTest(operation=k):
                self.assertIn(k, expected, f"an operation the fixture lacks: {message}")
                self.assertIn(shape(message), expected[k], message)
        changes = {"mkdirat", "renameat", "unlinkat", "linkat", "pwrite_send", "pwrite_recv", "fntimes",
                   "ftruncate", "create_file"}
        self.assertLessEqual(changes, set(seen))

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
                (CONFIG, {scan("/linked.txt")}, "")):
            with self.subTest(config=config):
                quillmere = self.start_quillmere(config)
                entries, scans = self.run_until_quiet(quillmere, "linked", "put report.txt linked.txt", "fntimes")
                self.assertTrue(all(f"{ALICE_FILES}/linked.txt" in m for _, m in entries), entries)
                self.assertTrue(scans)
                self.assertLessEqual({argv for _, _, argv in scans}, expected)
                self.assertEqual(quillmere.stderr(), stderr)
                quillmere.stop()


if __name__ == "__main__":
    unittest.main()
