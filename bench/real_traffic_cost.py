#!/usr/bin/env python3
"""What real SMB clients' jobs cost on the kit's real Nextcloud 32: the audit lines that smbd
4.17 wrote for each job of tests/fixtures/real-smb-traffic/ (its README says what each client
did), replayed into the service paced by their timestamps, each line's effect made on disk as
the line says just before the line is sent. alice holds OTHER files besides the jobs' own (in
Archive/, 100 folders), the team folder TEAM files.

For each job it prints the scans quillmere ran (commands), the PHP start-ups (occ runs), the
entries those runs scanned (the Folders and Files columns of occ's summaries), the floor (the
distinct paths the job's lines changed), the bound that the cost should keep (3 entries per
changed path plus 25), the time from the job's first line to the end of its last scan, and
whether the file cache then equals the disk.
Run as root: bench/real_traffic_cost.py [other files, default 10000] [team folder files, default 1000]"""

import glob
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(REPO, "tests", "nextcloud"))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

from harness import Service  # noqa: E402
from nextcloudkit import WEB_USER, NextcloudInstance  # noqa: E402

# A summary row: Folders and Files, after the folder id and storage of a team folder's rows.
SUMMARY = re.compile(rb"^\|\s*(?:\d+ - \w+\s*\|\s*)?(\d+)\s*\|\s*(\d+)\s*\|", re.M)
LINE = re.compile(rb"^\w+ \d+ (\d+):(\d+):(\d+) \S+ smbd_audit\[\d+\]: (.*)$")
READS_ONLY = {b"open"}


def populate(root, count):
    """`count` small files in 100 folders under root/Archive."""
    per = max(1, count // 100)
    for d in range(100):
        folder = os.path.join(root, "Archive", f"d{d}")
        os.makedirs(folder, exist_ok=True)
        for f in range(per):
            with open(os.path.join(folder, f"f{f}.txt"), "w") as out:
                out.write("x")


def chown_tree(path):
    for dirpath, dirs, names in os.walk(path):
        shutil.chown(dirpath, WEB_USER, WEB_USER)
        for name in names:
            shutil.chown(os.path.join(dirpath, name), WEB_USER, WEB_USER)


class Disk:
    """Makes each line's effect on disk, as the client's request did."""

    def __init__(self):
        self.created = None  # the last file created: a server-side copy's destination

    def apply(self, fields):
        op = fields[4]
        paths = [f.decode() for f in fields[6:] if f.startswith(b"/")]
        if op == b"mkdirat" and paths:
            os.makedirs(paths[0], exist_ok=True)
        elif op == b"create_file" and len(fields) >= 10 and fields[8] not in READS_ONLY:
            path = fields[9].decode()
            if fields[7] == b"dir":
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "ab" if fields[8] == b"create" else "wb").close()
                self.created = path
        elif op in (b"pwrite_send", b"pwrite", b"recvfile") and paths and os.path.isfile(paths[0]):
            with open(paths[0], "ab") as out:
                out.write(b"y" * 1024)
        elif op == b"offload_write_send" and self.created and os.path.isfile(self.created):
            with open(self.created, "ab") as out:
                out.write(b"c" * 4096)
        elif op == b"renameat" and len(paths) == 2 and os.path.lexists(paths[0]):
            os.makedirs(os.path.dirname(paths[1]), exist_ok=True)
            os.replace(paths[0], paths[1])
        elif op == b"unlinkat" and paths and os.path.lexists(paths[0]):
            if os.path.isdir(paths[0]):
                shutil.rmtree(paths[0])
            else:
                os.unlink(paths[0])
        elif op == b"fntimes" and paths and os.path.exists(paths[0]):
            os.utime(paths[0])
        # The web server's user owns what smbd made, as a share's force user would.
        for path in paths:
            for entry in (path, os.path.dirname(path)):
                if os.path.lexists(entry):
                    shutil.chown(entry, WEB_USER, WEB_USER)


def job_lines(path, data):
    """(seconds since the job's first line, line) of a job, DATA replaced by the data directory."""
    out, first = [], None
    with open(path, "rb") as f:
        for raw in f:
            m = LINE.match(raw.rstrip(b"\n"))
            if not m:
                continue
            at = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
            first = at if first is None else first
            line = raw.rstrip(b"\n").replace(b"|DATA/", b"|" + data.encode() + b"/")
            out.append((at - first, line))
    return out


def first_time(path):
    """The time of day of a job's first line, as its capture shows it."""
    with open(path, "rb") as f:
        m = LINE.match(f.readline().rstrip(b"\n"))
    return m.group(1) + m.group(2) + m.group(3) if m else b""


def floor(lines):
    """The distinct paths that the job's change lines name."""
    changed = set()
    for _, line in lines:
        fields = LINE.match(line).group(4).split(b"|")
        if fields[4] == b"create_file" and fields[8:9] == [b"open"]:
            continue
        changed.update(f for f in fields[6:] if f.startswith(b"/") and b"/files" in f)
    return len(changed)


def main():
    others = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    team = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    nc = NextcloudInstance().start()
    try:
        populate(nc.files_dir("alice"), others)
        populate(nc.files_dir("__groupfolders/1"), team)
        chown_tree(nc.data)
        nc.occ("files:scan", "--path=alice", check=True, timeout=3600)
        nc.occ("groupfolders:scan", "--", "1", check=True, timeout=3600)

        logs = os.path.join(nc.root, "occ-runs")
        os.makedirs(logs, exist_ok=True)
        os.chmod(logs, 0o777)
        wrapper = os.path.join(nc.root, "counting-occ")
        occ = " ".join(shutil.which(word) or word for word in nc.occ_argv())
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"log={logs}/$(date +%s%N)-$$\n"
                    f'{occ} "$@" > "$log.out" 2>&1\nstatus=$?\ncat "$log.out"\n'
                    'date +%s%N > "$log.end"\nexit $status\n')
        os.chmod(wrapper, 0o755)
        config = (b"NEXTCLOUD_USERS==\nNEXTCLOUD_GROUPFOLDER_IDS==\n" +
                  b"NEXTCLOUD_OCC_COMMAND=" + wrapper.encode() + b"\n" +
                  b"NEXTCLOUD_DATA_DIRECTORY=" + nc.data.encode() + b"\n")
        print(f"Real SMB traffic on the kit's Nextcloud 32 (SQLite): alice with {others} other files, "
              f"the team folder with {team}\n")
        print("| Job | Lines | Scans | PHP start-ups | Entries scanned | Floor (paths) | Bound | "
              "Line to settled cache | Cache equals disk |")
        print("|---|---|---|---|---|---|---|---|---|")
        with Service(config, docker=False) as svc:
            # In the order the clients ran them: a later job works on what an earlier one made.
            jobs = glob.glob(os.path.join(REPO, "tests", "fixtures", "real-smb-traffic", "*.audit"))
            for path in sorted(jobs, key=first_time):
                job = os.path.basename(path)[:-len(".audit")]
                lines = job_lines(path, nc.data)
                before_runs = set(os.listdir(logs))
                before_commands = len([l for l in svc.stdout_lines() if l.startswith(b"Run command: ")])
                disk = Disk()
                started = time.time()
                for at, line in lines:
                    # Paced by the lines' own seconds.
                    time.sleep(max(0.0, started + at - time.time()))
                    disk.apply(LINE.match(line).group(4).split(b"|"))
                    svc.send(line)

                def settled():
                    # Every occ run has ended, and none has started or ended for 3 s.
                    runs = set(os.listdir(logs)) - before_runs
                    outs = {r[:-4] for r in runs if r.endswith(".out")}
                    ends = {r[:-4] for r in runs if r.endswith(".end")}
                    newest = max((os.path.getmtime(os.path.join(logs, r)) for r in runs), default=started)
                    return outs and outs == ends and time.time() - max(newest, started + lines[-1][0]) > 3

                deadline = time.time() + 600
                while not settled() and time.time() < deadline:
                    time.sleep(0.2)
                runs = sorted(r[:-4] for r in set(os.listdir(logs)) - before_runs if r.endswith(".out"))
                entries = 0
                last_end = started
                for run in runs:
                    with open(os.path.join(logs, run + ".out"), "rb") as f:
                        entries += sum(int(a) + int(b) for a, b in SUMMARY.findall(f.read()))
                    with open(os.path.join(logs, run + ".end")) as f:
                        end_ns = int(f.read())
                    last_end = max(last_end, end_ns / 1e9)
                commands = len([l for l in svc.stdout_lines() if l.startswith(b"Run command: ")]) - before_commands
                target = "__groupfolders/1" if b"|__groupfolders/1|" in lines[0][1] else "alice"
                same = nc.tree_differences(target) == []
                paths = floor(lines)
                print(f"| {job} | {len(lines)} | {commands} | {len(runs)} | {entries} | {paths} | {3 * paths + 25} | "
                      f"{last_end - started:.1f} s | {'yes' if same else 'no'} |", flush=True)
    finally:
        nc.stop()


if __name__ == "__main__":
    main()
