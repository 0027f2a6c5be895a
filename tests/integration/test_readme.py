"""The README's Samba blocks mean what dist/smb.conf.example means, and the
README stays a guide an admin reads in minutes.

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


class ReadmeGuideTest(unittest.TestCase):
    def read(self, *path):
        with open(os.path.join(ROOT, *path)) as f:
            return f.read()

    def test_it_is_short(self):
        self.assertLessEqual(len(self.read("README.md").splitlines()), 250)

    def test_the_quick_start_is_two_commands_that_exist(self):
        quick = self.read("README.md").split("## Quick start", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
        commands = [line.split()[0] for line in quick.splitlines() if line.strip()]
        self.assertEqual(commands, ["scripts/demo", "scripts/test"])
        for command in commands:
            self.assertTrue(os.access(os.path.join(ROOT, command), os.X_OK), command)

    def test_no_sudo_where_an_admin_copies_commands(self):
        # A minimal Debian has no sudo; runuser is in util-linux.
        for path in (("README.md",), ("dist", "quillmere.config"), ("doc", "quillmere.8.in"),
                     ("docs", "reference.md"), ("docs", "companion-app.md")):
            with self.subTest(path=path):
                self.assertNotRegex(self.read(*path), r"\bsudo\b")

    def test_docker_cp_of_the_app_never_makes_the_app_custom_apps(self):
        # docker cp DIR c:/x/custom_apps/ onto an image without custom_apps
        # copies DIR as custom_apps: the target folder is made first, and the
        # app's contents copied into it.
        lines = [line for line in self.read("README.md").splitlines() if "docker cp " in line and not line.startswith("#")]
        self.assertTrue(lines)
        for line in lines:
            with self.subTest(line=line):
                copy = re.search(r"docker cp (\S+) (\S+):(\S+)", line)
                self.assertIsNotNone(copy)
                source, container, target = copy.groups()
                self.assertTrue(source.endswith("/."), source)
                self.assertIn(f"docker exec {container} mkdir -p {target} && docker cp", line)

    def test_the_scope_rules_are_linked_not_restated(self):
        readme = self.read("README.md")
        self.assertIn("(docs/scoped-scans.md)", readme)
        self.assertNotIn("--shallow`;", readme)
        self.assertNotRegex(readme, r"rename's (old|new) name")


if __name__ == "__main__":
    unittest.main()
