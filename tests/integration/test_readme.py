"""The README's Samba blocks mean what dist/smb.conf.example means.

Samba keeps a comment after a value as part of the value (with
`valid users = @projects   # the people of …` a user outside projects got
in), so no ini block of the README may hold one; and the real testparm -s
of each block must give every parameter of it the value that testparm -s of
the shipped example gives it."""

import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")
EXAMPLE = os.path.join(ROOT, "dist", "smb.conf.example")


def ini_blocks():
    with open(README) as f:
        return re.findall(r"^```ini\n(.*?)^```$", f.read(), re.MULTILINE | re.DOTALL)


def testparm(text):
    """{section: {parameter: value}} as the real testparm -s reads `text`."""
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as f:
        f.write(text)
        f.flush()
        out = subprocess.run(["testparm", "-s", "--suppress-prompt", f.name], capture_output=True, text=True,
                             check=True).stdout
    sections, current = {}, None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current[key.strip()] = value.strip()
    return sections


class ReadmeSambaTest(unittest.TestCase):
    def test_there_are_blocks_to_check(self):
        self.assertGreaterEqual(len(ini_blocks()), 1)

    def test_no_ini_block_has_a_comment_after_a_value(self):
        for block in ini_blocks():
            for line in block.splitlines():
                stripped = line.strip()
                if stripped.startswith(("#", ";")) or not stripped:
                    continue
                self.assertNotRegex(stripped, r"[#;]", f"an inline comment is part of the value: {line!r}")

    def test_each_block_means_what_the_example_means(self):
        with open(EXAMPLE) as f:
            example = testparm(f.read())
        for block in ini_blocks():
            readme = testparm(block)
            self.assertTrue(readme)
            for section, parameters in readme.items():
                self.assertIn(section, example, f"[{section}] is not in the example")
                for key, value in parameters.items():
                    self.assertEqual(example[section].get(key), value, f"[{section}] {key}")


if __name__ == "__main__":
    unittest.main()
