"""Error lines at journald's err priority: the real binary with JOURNAL_STREAM set.

systemd gives a unit whose output goes to journald the variable
JOURNAL_STREAM=<device>:<inode> of that stream. A file stands in for
journald's socket here: what matters is whether the variable names the file
that standard error really is.
"""

import os
import unittest

from harness import Service, audit, wait_until

CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\n"
FOLLOWER = b"journalctl -u smbd --since now -f --all"
# A command line longer than the kernel takes for one argument (128 KiB):
# /bin/sh cannot be started for it, and the service says so.
OVERSIZED_NAME = b"n" * (200 << 10)
TOO_LONG = b"Scan failed: Argument list too long: " + OVERSIZED_NAME


def stream_of(path):
    status = os.stat(path)
    return f"{status.st_dev}:{status.st_ino}"


def service_with_journal_stream(config, names):
    """A Service whose JOURNAL_STREAM names its "stdout" or "stderr" file, or
    else holds `names` as given. The harness opens both files without
    replacing them, so their inodes are known before the start."""
    svc = Service(config)
    for stream in ("stdout", "stderr"):
        open(os.path.join(svc.workdir, stream), "wb").close()
    if names in ("stdout", "stderr"):
        svc.env["JOURNAL_STREAM"] = stream_of(os.path.join(svc.workdir, names))
    else:
        svc.env["JOURNAL_STREAM"] = names
    return svc


# A scan that says one thing on each stream, and ends as a scan of occ's does.
TWO_STREAM_SCAN = """#!/bin/sh
echo 'said on stderr' >&2
echo 'said on stdout'
echo '| Folders | Files | Elapsed time |'
echo '| 1       | 1     | 00:00:00     |'
"""


class ErrorPriorityTest(unittest.TestCase):
    def run_to_journal_loss(self, names):
        """Start-up errors, a scan child's error and the journal loss; returns
        (exit status, stdout, stderr)."""
        with service_with_journal_stream(CONFIG, names) as svc:
            svc.send(audit(OVERSIZED_NAME), audit(b"alice"))
            svc.wait_for_scans(1)
            wait_until(lambda: b"Scan failed" in svc.stderr(), what="the oversized scan to fail")
            svc.end_journal()
            status = svc.wait_exit()
            return status, svc.stdout(), svc.stderr()

    def test_stderr_that_is_the_journal_stream_carries_the_error_level(self):
        status, stdout, stderr = self.run_to_journal_loss("stderr")
        self.assertEqual(status, 75)
        self.assertEqual(stderr.split(b"\n"), [
            b"<5>No user added from configuration file",
            b"<5>No groupfolder added from configuration file",
            b"<3>" + TOO_LONG,
            b"<3>Journal stream ended: " + FOLLOWER,
            b"",
        ])
        # Progress stays at info: standard output is unchanged.
        self.assertTrue(stdout.startswith(b"NEXTCLOUD_CONTAINER_NAME=web\n\nConfig file loaded successfuly\n"),
                        stdout[:200])
        self.assertNotIn(b"<3>", stdout)

    def test_stderr_elsewhere_is_written_as_without_journald(self):
        # The variable is inherited by whatever the unit starts, also after a
        # redirection, and may hold anything: then the lines are today's.
        expected = (b"No user added from configuration file\n"
                    b"No groupfolder added from configuration file\n"
                    + TOO_LONG + b"\n"
                    + b"Journal stream ended: " + FOLLOWER + b"\n")
        for names in ("stdout", "", "garbage", "1:", "0:0"):
            with self.subTest(JOURNAL_STREAM=names):
                status, stdout, stderr = self.run_to_journal_loss(names)
                self.assertEqual(status, 75)
                self.assertEqual(stderr, expected)
                self.assertNotIn(b"<3>", stdout)

    def test_a_scans_stderr_is_a_warning_with_its_target_and_its_stdout_stays_at_info(self):
        config = b"NEXTCLOUD_OCC_COMMAND=exec ./two-stream-scan\n"
        for names, warning in (("stderr", b"<4>"), ("garbage", b"")):
            with self.subTest(JOURNAL_STREAM=names), service_with_journal_stream(config, names) as svc:
                script = os.path.join(svc.workdir, "two-stream-scan")
                with open(script, "w") as f:
                    f.write(TWO_STREAM_SCAN)
                os.chmod(script, 0o755)
                svc.send(audit(b"alice"))
                wait_until(lambda: b"Scan done in " in svc.stdout(), what="the scan's result line")
                svc.end_journal()
                self.assertEqual(svc.wait_exit(), 75)
                level = b"<3>" if warning else b""
                self.assertEqual(svc.stderr().split(b"\n"), [
                    (b"<5>" if warning else b"") + b"No user added from configuration file",
                    (b"<5>" if warning else b"") + b"No groupfolder added from configuration file",
                    warning + b"alice: said on stderr",
                    level + b"Journal stream ended: " + FOLLOWER,
                    b"",
                ])
                stdout = svc.stdout().split(b"\n")
                self.assertIn(b"alice: said on stdout", stdout)
                self.assertIn(b"alice: | Folders | Files | Elapsed time |", stdout)
                self.assertNotIn(b"said on stderr", svc.stdout(), "each line on its own stream, once")
                self.assertRegex(svc.stdout(), rb"\nScan done in [0-9.]+ s: alice\n")

    def test_configuration_errors_and_warnings_carry_their_levels(self):
        config = b"NEXTCLOUD_USERS=alice\nnot a key value line\nNEXTCLOUD_DATA_DIR=/srv\r\n"
        with service_with_journal_stream(config, "stderr") as svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"<4>Invalid line: not a key value line\n"
                                           b"<4>Carriage return dropped at the end of: NEXTCLOUD_DATA_DIR=/srv\n"
                                           b"<4>Unknown key in the configuration: NEXTCLOUD_DATA_DIR\n"
                                           b"<3>The container's name not added\n")


if __name__ == "__main__":
    unittest.main()
