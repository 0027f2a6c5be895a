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
        alice = "docker exec --user www-data nextcloud /var/www/html/occ files:scan --path='alice'"
        folder = "docker exec --user www-data nextcloud /var/www/html/occ groupfolder:scan -- '1'"
        steps = [part for part in text.split("\n== ") if "$ smbclient" in part]
        self.assertEqual(len(steps), 3, text)
        # Each step's lines are scanned, the target's and no other; lines that
        # arrive during a scan fold into one more, so a step costs one scan or
        # two, the twenty photos' 81 lines too.
        for step, target in zip(steps, (alice, folder, alice)):
            runs = re.findall(r"^ +Run command: (.*)$", step, re.M)
            done = re.findall(r"^ +Scan done in [0-9.]+ s: ", step, re.M)
            self.assertIn(runs, ([target], [target, target]), step)
            self.assertEqual(len(done), len(runs), step)
        self.assertNotIn("standard error", text)


if __name__ == "__main__":
    unittest.main()
