"""The Nextcloud set-ups that NEXTCLOUD_OCC_COMMAND serves, the units of
JOURNAL_UNITS, and the exit statuses a supervisor acts on.

Each set-up's program (docker, podman, runuser, kubectl, nextcloud.occ) is
the recording stand-in under that name, and must get exactly the words of
the line docs/reference.md documents for that set-up."""

import os
import re
import signal
import unittest

from harness import DOCKER_STANDIN, FAIL_THREAD_SHIM, Service, audit, wait_until

USER = b"alice"
GROUPFOLDER = b"__groupfolders/4"


def occ_line(setup_command, container=None):
    config = b"NEXTCLOUD_OCC_COMMAND=" + setup_command + b"\n"
    if container is not None:
        config = b"NEXTCLOUD_CONTAINER_NAME=" + container + b"\n" + config
    return config


# (set-up, configuration, program, the words before the scan's own)
SETUPS = [
    ("Docker, the default", b"NEXTCLOUD_CONTAINER_NAME=nextcloud\n", "docker",
     [b"exec", b"--user", b"www-data", b"nextcloud", b"/var/www/html/occ"]),
    ("Docker, occ not executable", occ_line(b"docker exec --user www-data %1% php occ", b"nextcloud"), "docker",
     [b"exec", b"--user", b"www-data", b"nextcloud", b"php", b"occ"]),
    ("All-in-One", occ_line(b"docker exec --user www-data %1% php occ", b"nextcloud-aio-nextcloud"), "docker",
     [b"exec", b"--user", b"www-data", b"nextcloud-aio-nextcloud", b"php", b"occ"]),
    ("podman", occ_line(b"podman exec --user www-data %1% php occ", b"nextcloud"), "podman",
     [b"exec", b"--user", b"www-data", b"nextcloud", b"php", b"occ"]),
    ("bare metal, as www-data", occ_line(b"php /var/www/nextcloud/occ"), "php", [b"/var/www/nextcloud/occ"]),
    ("bare metal, as root", occ_line(b"runuser -u www-data -- php /var/www/nextcloud/occ"), "runuser",
     [b"-u", b"www-data", b"--", b"php", b"/var/www/nextcloud/occ"]),
    ("snap", occ_line(b"nextcloud.occ"), "nextcloud.occ", []),
    ("Kubernetes",
     occ_line(b"kubectl exec -n nextcloud deploy/nextcloud -c nextcloud -- runuser -u www-data -- php occ"),
     "kubectl",
     [b"exec", b"-n", b"nextcloud", b"deploy/nextcloud", b"-c", b"nextcloud", b"--", b"runuser", b"-u",
      b"www-data", b"--", b"php", b"occ"]),
]


def recorded_runs(svc):
    """(program, argv) of each finished stand-in run."""
    return [(scan.program, scan.argv) for scan in svc.scans(finished_only=True)]


class NextcloudSetupTest(unittest.TestCase):
    def test_each_setups_program_gets_its_documented_words(self):
        for setup, config, program, prefix in SETUPS:
            with self.subTest(setup=setup):
                svc = Service(config + b"NEXTCLOUD_USERS=alice\n", docker=False)
                os.symlink(DOCKER_STANDIN, os.path.join(svc.bindir, program))
                with svc:
                    svc.wait_for_stdout(b"Config file loaded successfuly")
                    svc.send(audit(USER), audit(GROUPFOLDER))
                    runs = wait_until(lambda: len(recorded_runs(svc)) == 2 and recorded_runs(svc), 10,
                                      f"{setup}'s two scans")
                    self.assertCountEqual(runs, [
                        (program, prefix + [b"files:scan", b"--path=alice"]),
                        (program, prefix + [b"groupfolder:scan", b"--", b"4"]),
                    ])
                    command = b" ".join([program.encode()] + prefix)
                    self.assertIn(b"Run command: " + command + b" files:scan --path='alice'", svc.stdout_lines())
                    self.assertEqual(svc.stderr(), b"No groupfolder added from configuration file\n")

    def test_the_reference_documents_exactly_the_tested_lines(self):
        reference_path = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "reference.md")
        with open(reference_path, "rb") as f:
            readme = f.read()
        table = readme.split(b"| Set-up | `NEXTCLOUD_OCC_COMMAND` |\n", 1)[1].split(b"\n\n", 1)[0]
        documented = [m.group(1) for m in re.finditer(rb"^\|[^\n]*\| `([^`\n]*)` \|$", table, re.MULTILINE)]
        tested = []
        for setup, config, program, prefix in SETUPS:
            line = re.search(rb"^NEXTCLOUD_OCC_COMMAND=(.*)$", config, re.MULTILINE)
            tested.append(line.group(1) if line else b"docker exec --user www-data %1% /var/www/html/occ")
        self.assertCountEqual(documented, tested)

    def test_a_command_with_the_placeholder_still_needs_the_container(self):
        with Service(occ_line(b"podman exec --user www-data %1% php occ")) as svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"The container's name not added\n")


class JournalUnitsTest(unittest.TestCase):
    def follower_argv(self, config):
        svc = Service(b"NEXTCLOUD_CONTAINER_NAME=web\n" + config)
        record = os.path.join(svc.workdir, "journalctl.argv")
        svc.env["QUILLMERE_JOURNAL_ARGV"] = record
        with svc:
            wait_until(lambda: os.path.exists(record) and svc.follower(), what="the journal follower")
            with open(record, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            svc.send(audit(USER))
            svc.wait_for_scans(1)
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)
            return argv, svc.stderr(), os.listdir(svc.workdir)

    def test_each_unit_reaches_journalctl_as_one_option(self):
        for units, expected in ((None, [b"-u", b"smbd"]),
                                (b"smbd samba-ad-dc", [b"-u", b"smbd", b"-u", b"samba-ad-dc"]),
                                (b"samba-ad-dc", [b"-u", b"samba-ad-dc"]),
                                (b"x;>pwned $(>pwned2)", [b"-u", b"x;>pwned", b"-u", b"$(>pwned2)"])):
            with self.subTest(units=units):
                config = b"" if units is None else b"JOURNAL_UNITS=" + units + b"\n"
                argv, stderr, files = self.follower_argv(config)
                self.assertEqual(argv, expected + [b"--since", b"now", b"-f", b"--all"])
                self.assertNotIn("pwned", files)
                self.assertNotIn("pwned2", files)
                if units is None:
                    self.assertTrue(stderr.endswith(b"\nJournal stream ended: journalctl -u smbd --since now -f --all\n"),
                                    stderr)

    def test_a_value_without_a_unit_is_a_configuration_error(self):
        svc = Service(b"NEXTCLOUD_CONTAINER_NAME=web\nJOURNAL_UNITS= \n")
        record = os.path.join(svc.workdir, "journalctl.argv")
        svc.env["QUILLMERE_JOURNAL_ARGV"] = record
        with svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"No journal unit in JOURNAL_UNITS\n")
            self.assertFalse(os.path.exists(record), "no follower was started")


class ExitStatusTest(unittest.TestCase):
    def test_the_service_starts_no_thread(self):
        # One thread runs the whole loop: with the first pthread_create() refused,
        # the service still follows the journal, scans, and stops cleanly.
        env = {"LD_PRELOAD": os.path.abspath(FAIL_THREAD_SHIM), "QUILLMERE_FAIL_THREAD": "1"}
        if "ASAN_OPTIONS" in os.environ:
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
        with Service(b"NEXTCLOUD_CONTAINER_NAME=web\n", env=env) as svc:
            svc.send(audit(b"alice"))
            svc.wait_for_scans(1)
            wait_until(lambda: b"Scan done in " in svc.stdout(), what="the scan's result line")
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.wait_exit(), 0)
            self.assertNotIn(b"thread", svc.stderr())

    def test_a_configuration_error_exits_1_and_a_lost_journal_75(self):
        with Service(b"NEXTCLOUD_USERS=alice\n") as svc:
            self.assertEqual(svc.wait_exit(), 1)
        with Service(b"NEXTCLOUD_CONTAINER_NAME=web\n") as svc:
            svc.end_journal()
            self.assertEqual(svc.wait_exit(), 75)


if __name__ == "__main__":
    unittest.main()
