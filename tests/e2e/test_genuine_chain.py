"""quillmere against the genuine chain: smbclient -> smbd -> journald -> journalctl.

Run through tests/e2e/run, which gives these tests their own mount namespace.
QUILLMERE_E2E_RELAY=1 forces the relay that stands in for journald where no
cgroup can be made (samba_chain.py).
"""

import os
import sys
import unittest

from samba_chain import (DOCKER_STANDIN, EXAMPLE_GROUPFOLDER_ID, EXAMPLE_SMB_CONF, NEXTCLOUD_DATA, OTHER_AUDITED_SHARE,
                         OTHER_SHARES_DIR, OTHER_UNSYSLOGGED_SHARE, REPO, QuillmereRun, SambaChain,
                         enter_chain_for_class, wait_until)

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
RECORDING_DOCKER = DOCKER_STANDIN
CONFIG = (b"NEXTCLOUD_CONTAINER_NAME=nextcloud\n"
          b"NEXTCLOUD_USERS=alice\n"
          b"NEXTCLOUD_GROUPFOLDER_IDS=" + EXAMPLE_GROUPFOLDER_ID.encode() + b"\n")


def audited_operations():
    with open(EXAMPLE_SMB_CONF) as f:
        for line in f:
            key, _, value = line.partition("=")
            if key.strip() == "full_audit:success":
                return set(value.split())
    raise AssertionError("the example names no full_audit:success")


# The fifth field of every audit line: the prefix spans exactly four.
AUDITED_OPERATIONS = audited_operations()
# A host's own accounts under the chain's names (uids below the chain's).
HOST_PASSWD = ("alice:x:4201:4201:Host Alice:/home/alice:/bin/bash\n"
               "bob:x:4202:4202:Host Bob:/home/bob:/bin/bash\n")
HOST_GROUP = "alice:x:4201:\nbob:x:4202:\nprojects:x:4203:alice,mallory\n"
# The example's shares.
USER_SHARE = "nextcloud"
GROUPFOLDER_SHARE = "projects"


def user_scan(name):
    return ["exec", "--user", "www-data", "nextcloud", "/var/www/html/occ", "files:scan", f"--path={name}"]


def groupfolder_scan(folder_id):
    return ["exec", "--user", "www-data", "nextcloud", "/var/www/html/occ", "groupfolder:scan", "--",
            folder_id]


class GenuineChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # mallory has a Samba account but is not in the group folder's group.
        # The host here has accounts of its own under the same names, as
        # real hosts do: an alice and a bob, and a `projects` group with
        # mallory and without bob. Every test below shows they change nothing.
        cls.chain = SambaChain(users=("alice", "bob", "eve|bob", "mallory"), groupfolder_members=("alice", "bob"),
                               relay=RELAY, log=lambda t: print(t, file=sys.stderr),
                               host_accounts=(HOST_PASSWD, HOST_GROUP))
        enter_chain_for_class(cls)

    def run_over_smb(self, quillmere, share, user, commands, machine=None):
        """Runs the smbclient commands, then waits until the last command's audit line is in the
        journal and quillmere has read as many lines as the journal holds.

        Returns those audit lines, split into fields, and quillmere's "User find: " lines."""
        before = len(self.chain.audit_lines())
        self.chain.smbclient(share, user, commands, machine=machine, cwd=self.files)
        last_op = {"put": "fntimes", "mkdir": "mkdirat", "rename": "renameat",
                   "del": "unlinkat"}[commands.split(";")[-1].split()[0]]

        def all_read():
            # journald hands lines to its followers in batches, 250 to 500 ms apart.
            lines = [line.split("|") for line in self.chain.audit_lines()[before:]]
            if not any(fields[4:5] == [last_op] for fields in lines):
                return None
            finds = self.finds(quillmere)
            return (lines, finds) if len(finds) == len(lines) else None

        try:
            return wait_until(all_read, 30, f"quillmere to read every audit line up to {last_op}")
        except AssertionError as e:
            # Which of the two never came: the line in the journal, or quillmere's reading of it.
            raise AssertionError(f"{e}\njournal lines: {self.chain.audit_lines()[before:]}\n"
                                 f"quillmere's finds: {self.finds(quillmere)}\n"
                                 f"stderr: {quillmere.stderr()}") from None

    @staticmethod
    def finds(quillmere):
        return [l for l in quillmere.stdout_lines() if l.startswith("User find: ")]

    def test_changes_in_a_users_share_scan_that_user(self):
        with QuillmereRun(BINARY, self.chain, CONFIG, RECORDING_DOCKER) as quillmere:
            lines, finds = self.run_over_smb(
                quillmere, USER_SHARE, "alice",
                "put report.txt; mkdir photos; rename report.txt notes.txt; del notes.txt")

            ops = {fields[4] for fields in lines}
            for op in ("pwrite_send", "mkdirat", "renameat", "unlinkat"):
                self.assertIn(op, ops, f"smbd audited no {op}: {lines}")
            self.assertEqual({fields[3] for fields in lines}, {"alice"})
            self.assertEqual(finds, ["User find: alice"] * len(lines))

            wait_until(lambda: user_scan("alice") in quillmere.scans(), 30, "alice's scan")
            self.assertEqual({tuple(argv) for argv in quillmere.scans()}, {tuple(user_scan("alice"))})
            self.assertIn("Run command: docker exec --user www-data nextcloud /var/www/html/occ files:scan "
                          "--path='alice'", quillmere.stdout_lines())
            self.assertEqual(quillmere.stderr(), "")

    def test_a_put_in_a_group_folders_share_scans_the_folder(self):
        with QuillmereRun(BINARY, self.chain, CONFIG, RECORDING_DOCKER) as quillmere:
            lines, finds = self.run_over_smb(quillmere, GROUPFOLDER_SHARE, "bob", "put report.txt")

            target = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
            self.assertEqual({fields[3] for fields in lines}, {target})
            self.assertEqual(finds, [f"User find: {target}"] * len(lines))
            wait_until(lambda: quillmere.scans(), 30, "the group folder's scan")
            self.assertEqual({tuple(argv) for argv in quillmere.scans()},
                             {tuple(groupfolder_scan(EXAMPLE_GROUPFOLDER_ID))})
            self.assertEqual(quillmere.stderr(), "")

    def test_a_bar_in_the_login_or_machine_name_cannot_shift_the_target(self):
        # A client picks its machine name, and a login name may hold a bar;
        # Samba replaces it in both, so the fourth field stays the target.
        for user, machine, target in (("alice", "pc|bob", "alice"),
                                      ("alice", "a|b|c|mallory", "alice"),
                                      ("alice", "|", "alice"),
                                      ("eve|bob", "pc", "eve_bob")):
            with self.subTest(user=user, machine=machine), \
                    QuillmereRun(BINARY, self.chain, CONFIG, RECORDING_DOCKER) as quillmere:
                lines, _ = self.run_over_smb(quillmere, USER_SHARE, user, "put report.txt", machine=machine)

                self.assertEqual({fields[3] for fields in lines}, {target}, lines)
                self.assertTrue(all(fields[4] in AUDITED_OPERATIONS for fields in lines), lines)
                wait_until(lambda: quillmere.scans(), 30, f"{target}'s scan")
                self.assertEqual({tuple(argv) for argv in quillmere.scans()}, {tuple(user_scan(target))})

    def client_file(self, name, text):
        with open(os.path.join(self.files, name), "w") as f:
            f.write(text)

    def test_only_the_group_folders_group_may_connect_to_its_share(self):
        groupfolder = os.path.join(NEXTCLOUD_DATA, "__groupfolders", EXAMPLE_GROUPFOLDER_ID, "files")
        self.client_file("from-mallory.txt", "not for the project\n")
        before = len(self.chain.audit_lines())

        status, output = self.chain.try_smbclient(GROUPFOLDER_SHARE, "mallory", "put from-mallory.txt",
                                                  cwd=self.files)
        self.assertNotEqual(status, 0, output)
        self.assertIn("NT_STATUS_ACCESS_DENIED", output)
        self.assertFalse(os.path.exists(os.path.join(groupfolder, "from-mallory.txt")))
        # Her password is right: her own share lets her in.
        self.chain.smbclient(USER_SHARE, "mallory", "ls")

        self.client_file("from-bob.txt", "for the project\n")
        self.chain.smbclient(GROUPFOLDER_SHARE, "bob", "put from-bob.txt", cwd=self.files)
        self.assertTrue(os.path.exists(os.path.join(groupfolder, "from-bob.txt")))
        wait_until(lambda: any(line.startswith("bob|") for line in self.chain.audit_lines()[before:]), 30,
                   "bob's audit lines")
        target = f"__groupfolders/{EXAMPLE_GROUPFOLDER_ID}"
        self.assertFalse([line for line in self.chain.audit_lines()[before:]
                          if line.split("|")[0] == "mallory" and line.split("|")[3:4] == [target]])

    def test_each_user_reaches_only_their_own_files_on_the_user_share(self):
        for user in ("alice", "bob"):
            self.client_file(f"{user}-private.txt", f"{user}'s own\n")
            self.chain.smbclient(USER_SHARE, user, f"put {user}-private.txt", cwd=self.files)
        for owner, other in (("alice", "bob"), ("bob", "alice")):
            with self.subTest(owner=owner, other=other):
                self.assertTrue(os.path.exists(os.path.join(NEXTCLOUD_DATA, owner, "files", f"{owner}-private.txt")))
                self.assertFalse(os.path.exists(os.path.join(NEXTCLOUD_DATA, other, "files", f"{owner}-private.txt")))
                listing = self.chain.smbclient(USER_SHARE, other, "ls")
                self.assertIn(f"{other}-private.txt", listing)
                self.assertNotIn(f"{owner}-private.txt", listing)
                # Nor can a path climb out of the share into the owner's directory.
                fetched = os.path.join(self.chain.tmp, f"fetched-by-{other}")
                os.mkdir(fetched)
                status, output = self.chain.try_smbclient(
                    USER_SHARE, other, f"get ../../{owner}/files/{owner}-private.txt stolen.txt", cwd=fetched)
                self.assertTrue(status != 0 or "NT_STATUS_" in output, output)
                self.assertEqual(os.listdir(fetched), [], output)

    def test_other_audited_shares_are_kept_apart_with_syslog_off(self):
        # The fault the example warns of: full_audit's default prefix puts
        # the result, "ok", in the fourth field.
        self.client_file("elsewhere.txt", "not in Nextcloud\n")
        before = len(self.chain.audit_lines())
        self.chain.smbclient(OTHER_AUDITED_SHARE, "alice", "put elsewhere.txt", cwd=self.files)
        lines = wait_until(lambda: [l.split("|") for l in self.chain.audit_lines()[before:]
                                    if f"{OTHER_SHARES_DIR}/audited" in l], 30, "the other share's audit lines")
        self.assertEqual({fields[3] for fields in lines}, {"ok"}, lines)

        # The remedy: with full_audit:syslog off, nothing reaches the journal.
        with QuillmereRun(BINARY, self.chain, CONFIG, RECORDING_DOCKER) as quillmere:
            self.chain.smbclient(OTHER_UNSYSLOGGED_SHARE, "alice", "put elsewhere.txt", cwd=self.files)
            self.assertTrue(os.path.exists(os.path.join(OTHER_SHARES_DIR, "unsyslogged", "elsewhere.txt")))
            # A put in alice's share afterwards: once its lines are read, any
            # line of the other share would have been read before them.
            lines, finds = self.run_over_smb(quillmere, USER_SHARE, "alice", "put report.txt")
            self.assertFalse([l for l in self.chain.audit_lines() if f"{OTHER_SHARES_DIR}/unsyslogged" in l])
            self.assertEqual(finds, ["User find: alice"] * len(lines))

    def test_smbd_knows_every_operation_that_the_example_audits(self):
        for share in (USER_SHARE, GROUPFOLDER_SHARE):
            self.chain.smbclient(share, "alice", "ls")
        log = self.chain.smbd_log_text()
        self.assertNotIn("Could not find opname", log)
        self.assertNotIn("Unknown facility", log)


if __name__ == "__main__":
    unittest.main()
