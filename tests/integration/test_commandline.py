"""The command line: --version and --help answer and start nothing; any other
argument is a usage error, exit 2, that starts nothing either."""

import os
import re
import unittest

from harness import Service

HERE = os.path.dirname(os.path.abspath(__file__))
CHANGELOG = os.path.join(HERE, "..", "..", "dist", "debian", "changelog")


def changelog_version():
    with open(CHANGELOG, "rb") as f:
        return re.match(rb"^quillmere \(([^)]+)\)", f.readline()).group(1)


def run(*args):
    """Runs the binary in a working directory whose configuration would start
    the service and create its state file; returns (status, stdout, stderr,
    whether the state file exists)."""
    config = b"NEXTCLOUD_CONTAINER_NAME=web\nSTATE_FILE=./journal-position\n"
    with Service(config, args=args) as svc:
        status = svc.wait_exit()
        state = os.path.exists(os.path.join(svc.workdir, "journal-position"))
        return status, svc.stdout(), svc.stderr(), state


class CommandLineTest(unittest.TestCase):
    def test_version_prints_the_changelog_version_and_starts_nothing(self):
        status, out, err, state = run("--version")
        self.assertEqual((status, out, err), (0, b"quillmere " + changelog_version() + b"\n", b""))
        self.assertFalse(state, "no state file was written")

    def test_help_prints_the_usage(self):
        status, out, err, state = run("--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(b"Usage: quillmere [--check | --version | --help]\n"), out)
        self.assertIn(b"--check", out)
        self.assertEqual(err, b"")
        self.assertFalse(state)

    def test_any_other_argument_is_a_usage_error_that_starts_nothing(self):
        for args in (["--versoin"], ["-v"], ["check"], [""], ["--check", "extra"], ["--version", "--help"]):
            with self.subTest(args=args):
                status, out, err, state = run(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"", "no configuration echo: nothing started")
                self.assertTrue(err.startswith(b"Usage: quillmere "), err)
                self.assertFalse(state)

    def test_config_names_the_file_read_instead_of_the_working_directorys(self):
        elsewhere = b"NEXTCLOUD_CONTAINER_NAME=web\nQUIET=yes\nSTATE_FILE=./journal-position\n"
        svc = Service(b"NOT_A_KEY=1\n", args=["--config", "other.config", "--check"])
        with open(os.path.join(svc.workdir, "other.config"), "wb") as f:
            f.write(elsewhere)
        with svc:
            svc.wait_exit(60)
            out = svc.stdout()
            self.assertIn(b"ok: configuration: 3 keys, all known and valid\n", out)
            self.assertNotIn(b"NOT_A_KEY", out)
        with Service(b"NEXTCLOUD_CONTAINER_NAME=web\n", args=["--config=missing.config"]) as svc:
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr(), b"File not exits: missing.config\n")


if __name__ == "__main__":
    unittest.main()
