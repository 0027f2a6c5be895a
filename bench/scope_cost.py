#!/usr/bin/env python3
"""What one put into a big folder costs on the kit's real Nextcloud 32, in one run, by the
scope of its scan: the new file itself (what quillmere runs for a put with
NEXTCLOUD_DATA_DIRECTORY set), its folder shallow (several files changed in that folder), and
the user's whole storage (the setting unset). The folder holds N files (10^4 by default) and
sits beside a few small folders, so that the whole-user scan visits a little more than it.

For each scope, ROUNDS puts: a new file is written on disk as www-data, then the one scan runs;
it prints the median and the range of the wall time, and the entries the scan visited (the
Folders and Files columns of occ's summary). Each scan is checked: the new file must be in the
file cache with its size afterwards.
Run as root: bench/scope_cost.py [files-in-the-folder, default 10000] [rounds, default 5]."""

import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "nextcloud"))

from nextcloudkit import NextcloudInstance  # noqa: E402

SUMMARY = re.compile(r"^\|\s*(\d+)\s*\|\s*(\d+)\s*\|", re.M)


def visited(output):
    """Folders + Files of occ's summary table."""
    rows = SUMMARY.findall(output)
    if not rows:
        raise RuntimeError(f"no summary table in occ's output:\n{output}")
    return sum(int(folders) + int(files) for folders, files in rows)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    nc = NextcloudInstance().start()
    try:
        files = nc.files_dir("alice")
        nc.as_web_user("sh", "-c", f"mkdir -p {files}/big && cd {files}/big && "
                                   f"i=0; while [ $i -lt {count} ]; do echo x > f$i.txt; i=$((i+1)); done; "
                                   f"for d in a b c; do mkdir -p {files}/small-$d; echo y > {files}/small-$d/s.txt; done")
        nc.occ("files:scan", "--path=alice", check=True, timeout=3600)
        scopes = [
            ("the file itself", lambda name: [f"--path=/alice/files/big/{name}"]),
            ("its folder, shallow", lambda name: ["--path=/alice/files/big", "--shallow"]),
            ("the whole user", lambda name: ["--path=alice"]),
        ]
        print(f"A put into a folder of {count} files (Nextcloud 32 on SQLite, the kit; {rounds} puts each)\n")
        print("| Scan | Command | Wall time, median (range) | Entries visited |")
        print("|---|---|---|---|")
        for what, arguments in scopes:
            times, entries = [], set()
            for round_ in range(rounds):
                name = f"new-{what.split()[-1].strip(',')}-{round_}.txt"
                nc.as_web_user("sh", "-c", f"echo 'quarterly numbers' > {files}/big/{name}")
                argv = arguments(name)
                start = time.monotonic()
                result = nc.occ("files:scan", *argv, check=True, timeout=3600)
                times.append(time.monotonic() - start)
                entries.add(visited(result.stdout))
                row = nc.cache_row("alice", f"files/big/{name}")
                if row is None or row["size"] != os.path.getsize(f"{files}/big/{name}"):
                    raise RuntimeError(f"{what}: {name} is not in the file cache after the scan")
            command = "files:scan " + " ".join(arguments("new.txt")).replace("new.txt", "<new file>")
            print(f"| {what} | `{command}` | {statistics.median(times):.2f} s "
                  f"({min(times):.2f}–{max(times):.2f}) | {', '.join(map(str, sorted(entries)))} |")
    finally:
        nc.stop()


if __name__ == "__main__":
    main()
