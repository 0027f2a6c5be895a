#!/usr/bin/env python3
"""What a change costs on the kit's real Nextcloud 32, and what quillmere adds to it, in one run:

1. occ's start-up floor: `occ status` (PHP start-up, Nextcloud's boot, no work), and a scoped
   shallow scan of a tiny folder, through the README's bare-metal line (`sudo -u www-data php`).
2. The cost per change of a scoped shallow scan of the changed folder against a whole-user scan,
   on a user with 10^4 files in 10^2 folders, one file changed before each scan: wall time and
   CPU (user + system of the scan's processes).
3. End to end over the genuine chain (smbclient -> smbd -> journald -> journalctl -> quillmere ->
   occ), with NEXTCLOUD_DATA_DIRECTORY: from smbclient's exit to the file's row in the file cache,
   against its floor, measured in the same samples: journald's wake-up (until this bench's own
   `journalctl -f` sees the put's first line), occ's start-up, and the scan itself. What
   quillmere adds is the time from that line to its "Run command: " line (read live from its
   stdout), and the difference between its scan and occ run by hand.

Run as root: bench/nextcloud_scan.py [samples, default 20]. It takes a private mount namespace of
its own (as tests/e2e/run does) for smbd and journald. Prints a Markdown table.
"""

import os
import resource
import select
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "nextcloud"))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

BINARY = os.environ.get("QUILLMERE_BINARY", os.path.join(REPO, "build", "quillmere"))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv):
    """(wall, CPU) of one run of argv, which must succeed."""
    cpu = children_cpu()
    start = time.monotonic()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, children_cpu() - cpu


def ms(seconds):
    return f"{seconds * 1000:.0f} ms" if abs(seconds) >= 0.01 else f"{seconds * 1000:.2f} ms"


def spread(values):
    return f"{ms(statistics.median(values))} (min {ms(min(values))}, max {ms(max(values))})"


def occ_costs(nc, occ, repeat):
    rows = {}
    walls, cpus = zip(*[timed(occ + ["status"]) for _ in range(repeat)])
    rows["floor: `occ status` (start-up, no work)"] = (walls, cpus)
    tiny = nc.files_dir("alice") + "/tiny"
    nc.as_web_user("mkdir", "-p", tiny)
    samples = []
    for i in range(repeat):
        nc.as_web_user("sh", "-c", f"echo {i} > {tiny}/t.txt")
        samples.append(timed(occ + ["files:scan", "--path=/alice/files/tiny", "--shallow"]))
    rows["shallow scan of a 1-file folder"] = tuple(zip(*samples))

    # 10^4 files in 10^2 folders.
    big = nc.files_dir("alice") + "/big"
    nc.as_web_user("sh", "-c", f"mkdir -p {big} && cd {big} && for d in $(seq 0 99); do mkdir f$d; "
                               "for f in $(seq 0 99); do echo $d-$f > f$d/$f.txt; done; done")
    subprocess.run(occ + ["files:scan", "--path=/alice/files"], check=True, stdout=subprocess.DEVNULL)
    for label, scope in (("scoped shallow scan of the changed 100-file folder", "shallow"),
                         ("whole-user scan (`files:scan --path='alice'`)", "whole")):
        samples = []
        for i in range(repeat if scope == "shallow" else max(2, repeat // 4)):
            folder = f"f{(i * 7) % 100}"
            nc.as_web_user("sh", "-c", f"echo changed {i} >> {big}/{folder}/{i % 100}.txt")
            argv = occ + (["files:scan", f"--path=/alice/files/big/{folder}", "--shallow"] if scope == "shallow"
                          else ["files:scan", "--path=alice"])
            samples.append(timed(argv))
        rows[label] = tuple(zip(*samples))
    return rows


class LineClock:
    """Reads a stream of lines in a thread, keeping the arrival time of each line."""

    def __init__(self, fd):
        self.lines = []  # (monotonic time, line)
        self.fd = fd
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buffer = b""
        while True:
            select.select([self.fd], [], [])
            data = os.read(self.fd, 65536)
            now = time.monotonic()
            if not data:
                return
            buffer += data
            *whole, buffer = buffer.split(b"\n")
            for line in whole:
                self.lines.append((now, line.decode(errors="replace")))

    def first(self, after, predicate):
        for when, line in list(self.lines):
            if when >= after and predicate(line):
                return when
        return None


def end_to_end(samples):
    from samba_chain import BARE_METAL_OCC_COMMAND, NEXTCLOUD_DATA, QuillmereRun, SambaChain, wait_until
    chain = SambaChain(users=("alice",), nextcloud=True)
    chain.__enter__()
    try:
        nc = chain.nextcloud
        occ = ["sudo", "-u", "www-data", "php", nc.occ_path]
        journal = subprocess.Popen(["journalctl", "-u", "smbd", "-f", "-n", "0", "-o", "cat"]
                                   + ([f"--directory={chain.journal_dir}"] if chain.mode == "relay" else []),
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        journal_lines = LineClock(journal.stdout.fileno())
        reader, writer = os.pipe()
        config = (f"NEXTCLOUD_OCC_COMMAND={BARE_METAL_OCC_COMMAND}\n"
                  f"NEXTCLOUD_DATA_DIRECTORY={NEXTCLOUD_DATA}\n").encode()
        run = QuillmereRun(BINARY, chain, config, os.path.join(REPO, "tests", "standins", "docker-print"))
        run.service.stdout_fd = writer
        run.start()
        os.close(writer)
        out = LineClock(reader)
        files = os.path.join(chain.tmp, "client")
        os.mkdir(files)
        chain.smbclient("nextcloud", "alice", "mkdir e2e", cwd=files)
        wait_until(lambda: nc.cache_row("alice", "files/e2e"), 30, "the folder")
        rows = {"e2e": [], "journald": [], "quillmere": [], "scan": [], "by hand": []}
        for i in range(samples):
            name = f"s{i}.txt"
            with open(os.path.join(files, name), "w") as f:
                f.write(f"sample {i}\n")
            time.sleep(0.6)  # let the previous sample's scans end: each sample starts idle
            chain.smbclient("nextcloud", "alice", f"cd e2e; put {name}", cwd=files)
            t0 = time.monotonic()
            wait_until(lambda: nc.cache_row("alice", f"files/e2e/{name}"), 30, f"{name} in the file cache",
                       interval=0.001)
            row_at = time.monotonic()
            first_line = wait_until(lambda: journal_lines.first(t0 - 5, lambda l: name in l), 10, "the journal line")
            started = wait_until(lambda: out.first(first_line - 0.5, lambda l: l.startswith("Run command: ")), 10,
                                 "the scan's start")
            done = wait_until(lambda: next((l for when, l in out.lines if when >= started and
                                            l.startswith("Scan done in ")), None), 30, "the scan's end")
            rows["e2e"].append(row_at - t0)
            rows["journald"].append(first_line - t0)
            rows["quillmere"].append(started - first_line)
            rows["scan"].append(float(done.split()[3]))
            # The same scan by hand, the one quillmere ran last for this sample.
            command = [l for when, l in out.lines if when >= started and l.startswith("Run command: ")][-1]
            argv = occ + [a.replace("'", "") for a in command.split(" ")[len(BARE_METAL_OCC_COMMAND.split()) + 2:]]
            rows["by hand"].append(timed(argv)[0])
        run.stop()
        journal.terminate()
        journal.wait()
        return rows, chain.mode
    finally:
        chain.stop()


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    if os.geteuid() != 0:
        sys.exit("bench/nextcloud_scan.py needs root")
    from samba_chain import in_private_mount_namespace
    if not in_private_mount_namespace():
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)
    from nextcloudkit import NextcloudInstance
    load_before = os.getloadavg()[0]
    with NextcloudInstance() as nc:
        costs = occ_costs(nc, ["sudo", "-u", "www-data", "php", nc.occ_path], max(4, samples // 2))
    e2e, mode = end_to_end(samples)
    load_after = os.getloadavg()[0]

    print(f"load average {load_before:.1f} before, {load_after:.1f} after; {os.cpu_count()} CPUs; journal: {mode}\n")
    print("| occ, one change | wall | CPU |")
    print("|---|---|---|")
    for label, (walls, cpus) in costs.items():
        print(f"| {label} | {spread(walls)} | {ms(statistics.median(cpus))} |")
    print(f"\nEnd to end, {samples} puts of a new file into one folder, quillmere idle before each:\n")
    print("| from smbclient's exit | median | min | max |")
    print("|---|---|---|---|")
    labels = {"e2e": "to the row in the file cache", "journald": "journald's wake-up: to the first line",
              "quillmere": "quillmere: from that line to its scan's start",
              "scan": "the scan (quillmere's own figure)", "by hand": "the same occ command run by hand"}
    for key, label in labels.items():
        values = e2e[key]
        print(f"| {label} | {ms(statistics.median(values))} | {ms(min(values))} | {ms(max(values))} |")
    adds = [s - h for s, h in zip(e2e["scan"], e2e["by hand"])]
    print(f"\nquillmere's scan against the same by hand, sample by sample: median {ms(statistics.median(adds))}, "
          f"min {ms(min(adds))}, max {ms(max(adds))}")


if __name__ == "__main__":
    main()
