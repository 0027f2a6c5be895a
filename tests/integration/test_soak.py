"""Soak: a long stream of changes over many targets, with a docker stand-in
that is cheap to start; once more, smaller, under valgrind's memcheck."""

import os
import random
import shutil
import tempfile
import time
import unittest

from harness import Service, audit, wait_until

CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n"
SANITIZED = bool(os.environ.get("QUILLMERE_SANITIZE"))


def report(line):
    """Prints a figure of the run and keeps it in the build's reports directory."""
    print("\n" + line, flush=True)
    directory = os.environ.get("QUILLMERE_REPORT_DIR")
    if directory:
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "soak.txt"), "a") as f:
            f.write(line + "\n")


def soak(test, lines_total, target_count, wrapper=(), chunk=10_000, timeout=300):
    """Sends `lines_total` lines naming `target_count` targets in a fixed
    pseudo-random order and checks that each target's last change is
    scanned after it. Returns the service, which has exited, and the scans."""
    targets = [b"user%04d" % i for i in range(target_count)]
    rng = random.Random(1)
    last_write = {}
    svc = Service(CONFIG, wrapper=wrapper)
    with svc:
        began = time.monotonic()
        for start in range(0, lines_total, chunk):
            names = [targets[rng.randrange(target_count)] for _ in range(min(chunk, lines_total - start))]
            written_at = time.time_ns()
            svc.send(*[audit(n) for n in names])
            for name in names:
                last_write[name] = written_at
        wait_until(lambda: svc.stdout().count(b"\nUser find: ") == lines_total, timeout=timeout,
                   interval=0.5, what="every line to be handled")

        wait_until(lambda: svc.scanned_after(last_write),
                   timeout=timeout, interval=0.2, what="a scan after each target's last change")
        elapsed = time.monotonic() - began

        svc.end_journal()
        test.assertEqual(svc.wait_exit(timeout=timeout), 75)
        scans = svc.scans()
        test.assertTrue(all(s.end for s in scans), "every scan ran to its end before the exit")
        by_target = {}
        for scan in scans:
            by_target.setdefault(scan.argv[-1], []).append(scan)
        for name, runs in by_target.items():
            for earlier, later in zip(runs, runs[1:]):
                test.assertGreaterEqual(later.start, earlier.end, f"{name!r} was never scanned twice at once")
        test.assertEqual(len(by_target), len(last_write))
        test.assertLess(len(scans), lines_total)
        report(f"soak{' under ' + wrapper[0] if wrapper else ''}: {lines_total} lines over {target_count} "
               f"targets cost {len(scans)} scans in {elapsed:.1f} s")
        return svc


class SoakTest(unittest.TestCase):
    def test_every_targets_last_change_is_scanned_after_it(self):
        # The sanitizers make each line several times dearer; a fifth of the
        # stream keeps their runs within the CI budget.
        soak(self, *((100_000, 100) if SANITIZED else (1_000_000, 1000)))


@unittest.skipIf(SANITIZED, "valgrind cannot run a binary built with a sanitizer")
class ValgrindTest(unittest.TestCase):
    def test_memcheck_finds_no_error(self):
        valgrind = shutil.which("valgrind")
        self.assertIsNotNone(valgrind, "valgrind is installed by scripts/test")
        fd, log = tempfile.mkstemp(prefix="quillmere-valgrind-", suffix=".log")
        os.close(fd)
        wrapper = [valgrind, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                   "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
                   "--trace-children=no", "--child-silent-after-fork=yes", f"--log-file={log}"]
        try:
            soak(self, 20_000, 100, wrapper=wrapper, chunk=1000)
            with open(log) as f:
                text = f.read()
        finally:
            os.unlink(log)
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", text, text[-2000:])


if __name__ == "__main__":
    unittest.main()
