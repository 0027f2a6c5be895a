"""A journal gap in the genuine chain: journald's own rate limit, set low here,
drops a user's audit lines, journald says so with its suppression entry, and
quillmere, following the real `journalctl -u smbd --since now -f --all`, scans
every known target whole, that user included.

Run through tests/e2e/run, which gives this module its own mount namespace.
It needs the real journald: with the relay (QUILLMERE_E2E_RELAY=1, or no
cgroup), nothing rate-limits, and it is skipped.
"""

import os
import re
import subprocess
import sys
import unittest

from samba_chain import DOCKER_STANDIN, REPO, QuillmereRun, SambaChain, enter_chain_for_class, wait_until

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))
RELAY = os.environ.get("QUILLMERE_E2E_RELAY") == "1"
CONFIG = b"NEXTCLOUD_CONTAINER_NAME=nextcloud\nNEXTCLOUD_USERS=alice bob\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
# journald's budget for smbd.service: a few dozen lines in 10 s (it scales
# the burst up with the free space of the journal's file system, at most
# about four times), far below what the burst of puts logs.
RATE_LIMIT = ("10s", 10)
BURST_FILES = 60
SUPPRESSED = re.compile(r"^Suppressed (\d+) messages from smbd\.service$")


def user_scan(name):
    return ["exec", "--user", "www-data", "nextcloud", "/var/www/html/occ", "files:scan", f"--path={name}"]


class RateLimitGapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if RELAY:
            raise unittest.SkipTest("the relay has no rate limit; this needs the real journald")
        cls.chain = SambaChain(users=("alice", "bob"), journald_rate_limit=RATE_LIMIT,
                               log=lambda t: print(t, file=sys.stderr))
        enter_chain_for_class(cls)
        if cls.chain.mode != "journald":
            raise unittest.SkipTest("no cgroup for smbd here, so no real journald")
        for i in range(BURST_FILES):
            with open(os.path.join(cls.files, f"burst-{i}.txt"), "w") as f:
                f.write(f"file {i}\n")

    def suppressions(self):
        out = subprocess.run(["journalctl", "-u", "smbd", "-o", "cat", "--no-pager"], stdin=subprocess.DEVNULL,
                             capture_output=True, check=True).stdout.decode(errors="replace")
        return [int(m.group(1)) for m in map(SUPPRESSED.match, out.splitlines()) if m]

    def test_the_user_whose_lines_journald_dropped_is_scanned(self):
        with QuillmereRun(BINARY, self.chain, CONFIG, DOCKER_STANDIN) as quillmere:
            # alice's burst uses up smbd's budget; bob's change a moment later
            # never reaches the journal.
            puts = "; ".join(f"put burst-{i}.txt" for i in range(BURST_FILES))
            self.chain.smbclient("nextcloud", "alice", puts, cwd=self.files)
            self.chain.smbclient("nextcloud", "bob", "put report.txt", cwd=self.files)

            # journald writes its suppression entry with the first line after
            # the interval: alice writes on until it is there.
            def suppressed():
                self.chain.smbclient("nextcloud", "alice", "put report.txt", cwd=self.files)
                return self.suppressions()
            counts = wait_until(suppressed, 60, "journald's suppression entry", interval=1.0)
            self.assertNotIn("bob", {line.split("|")[3] for line in self.chain.audit_lines()},
                             "bob's lines were dropped")

            wait_until(lambda: user_scan("bob") in quillmere.scans(), 30, "bob's scan")
            gaps = [line for line in quillmere.stderr().splitlines() if line.startswith("Journal gap: ")]
            self.assertTrue(gaps, quillmere.stderr())
            self.assertEqual(gaps[0], f"Journal gap: journald suppressed {counts[0]} messages from smbd.service; "
                                      f"{counts[0]} lines lost; reconciling with whole scans of 2 targets")
            # bob is scanned only by the reconcile: no line of his was read.
            self.assertNotIn("User find: bob", quillmere.stdout_lines())


if __name__ == "__main__":
    unittest.main()
