"""The demo that the README's quick start runs (scripts/demo), run as a test so
that it cannot rot: the whole job on loopback, from smbclient to the occ
command, with the output an admin reads."""

import contextlib
import io
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))


class DemoTest(unittest.TestCase):
    def test_the_demo_scans_each_change_and_folds_the_burst(self):
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            demo.main(BINARY)
        text = shown.getvalue()
        runs = re.findall(r"^ +Run command: (.*)$", text, re.M)
        done = re.findall(r"^ +Scan done in [0-9.]+ s: (.*)$", text, re.M)
        alice = "docker exec --user www-data nextcloud /var/www/html/occ files:scan --path='alice'"
        folder = "docker exec --user www-data nextcloud /var/www/html/occ groupfolder:scan -- '1'"
        self.assertEqual(runs[0], alice, text)
        self.assertEqual(runs[1], folder, text)
        # The twenty photos (81 lines) fold into one or two scans of alice.
        self.assertIn(runs[2:], ([alice], [alice, alice]), text)
        self.assertEqual(len(done), len(runs), text)
        self.assertNotIn("standard error", text)


if __name__ == "__main__":
    unittest.main()
