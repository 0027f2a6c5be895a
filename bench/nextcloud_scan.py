#!/usr/bin/env python3
"""What a change costs on the kit's real Nextcloud 32, and what quillmere adds to it, in one run:

1. occ's start-up floor: `occ status` (PHP start-up, Nextcloud's boot, no work), and a scoped
   shallow scan of a tiny folder, through the README's bare-metal line (`sudo -u www-data php`).
2. The cost per change of a scoped shallow scan of the changed folder against a whole-user scan,
   on a user with 10^4 files in 10^2 folders, one file changed before each scan: wall time and
   CPU (user + system of the scan's processes).
3. End to end over the genuine chain (smbclient -> smbd -> journald -> journalctl -> quillmere ->
   occ), with NEXTCLOUD_DATA_DIRECTORY: from smbclient's exit to the file's row in the file cache
   (with the file's size, as on disk), against its floor, measured in the same samples: journald's
   wake-up (until this bench's own `journalctl -f` sees the put's first line), occ's start-up,
   and the scan itself. What quillmere adds is the time from that line to its scan's exec (from
   the kernel's process events) and to its "Run command: " line (read live from its stdout; a
   build may print it before or after the spawn), and the difference between its scan and occ run
   by hand.

Run as root: bench/nextcloud_scan.py [samples, default 20]. It takes a private mount namespace of
its own (as tests/e2e/run does) for smbd and journald. Prints Markdown tables.

Two builds side by side (today's main beside an earlier release, say): give each with
`--binary LABEL=PATH`. The end-to-end measure (3.) then runs them in turn over one chain, in `--rounds` rounds (default
4), each round a run of every build with its share of the samples, the first build going first in
odd rounds and last in even ones, so that a drift of the machine's load falls on both alike.
`--end-to-end` leaves out the floor and the cost per change (1. and 2.). Every process of the chain is the bench's child (journald
and smbd included): run it under `taskset` to keep it off cores that others need.
"""

import argparse
import json

import os
import resource
import select
import socket
import statistics
import struct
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
# The end-to-end measures, in the order printed.
END_TO_END = {"e2e": "to the row in the file cache", "journald": "journald's wake-up: to the first line",
              "line to row": "from that line to the row",
              "quillmere": "quillmere: from that line to its \"Run command: \" line",
              "exec": "quillmere: from that line to its scan's exec",
              "scan": "the scan (quillmere's own figure)", "by hand": "the same occ command run by hand"}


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


def p90(values):
    return statistics.quantiles(values, n=10, method="inclusive")[-1] if len(values) > 1 else values[0]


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


class ExecClock:
    """The kernel's process events (the netlink proc connector, as root): when each child of a
    given process was forked and when it called execve, on the monotonic clock. A scan's exec is
    when it starts, whenever the service prints its "Run command: " line."""

    LISTEN = 1  # PROC_CN_MCAST_LISTEN
    FORK, EXEC = 0x1, 0x2  # PROC_EVENT_FORK, PROC_EVENT_EXEC

    def __init__(self):
        self.watched = set()  # the parents whose children are timed
        self.parents = {}  # child pid -> parent tgid, from their fork events
        self.execs = []  # (monotonic time, pid, parent tgid)
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 11)  # NETLINK_CONNECTOR
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((0, 1))  # CN_IDX_PROC
        op = struct.pack("=I", self.LISTEN)
        message = struct.pack("=IIIIHH", 1, 1, 0, 0, len(op), 0) + op  # cn_msg: CN_IDX_PROC, CN_VAL_PROC
        self.sock.send(struct.pack("=IHHII", 16 + len(message), 3, 0, 0, 0) + message)  # NLMSG_DONE
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:  # ENOBUFS: events lost under a burst of other processes; go on
                continue
            what, _cpu, stamp = struct.unpack_from("=IIQ", data, 16 + 20)
            fields = struct.unpack_from("=IIII", data, 16 + 20 + 16)
            if what == self.FORK and fields[1] in self.watched:
                self.parents[fields[2]] = fields[1]  # child pid <- parent tgid
            elif what == self.EXEC and fields[0] in self.parents:
                self.execs.append((stamp / 1e9, fields[0], self.parents.pop(fields[0])))

    def watch(self, parent):
        self.watched.add(parent)

    def first_child_exec(self, parent, after):
        return next((when for when, _, of in list(self.execs) if of == parent and when >= after), None)


def wait_idle(run, out):
    """Until no scan runs and the service has printed nothing for a second: a further scan of the
    last put (one that waits for a quiet moment) has had its turn, and the next sample starts idle."""
    from samba_chain import wait_until

    def idle():
        # The follower is journalctl, or a shell that runs it.
        scans = [pid for pid in run.service.descendants() if b"journalctl" not in b" ".join(run.service.command_line(pid))]
        last_line = out.lines[-1][0] if out.lines else 0
        return not scans and time.monotonic() - last_line > 1.0
    try:
        wait_until(idle, 120, "quillmere to be idle", interval=0.05)
    except AssertionError:
        print("still below the service:", [run.service.command_line(pid) for pid in run.service.descendants()],
              file=sys.stderr)
        raise


def put_samples(chain, label, binary, names, journal_lines, execs):
    """One run of `binary` over the chain, one put of a new file per name, each from an idle service:
    each measure of END_TO_END per sample (the scan's own figure only from a build that prints
    "Scan done in "), and the number of scans each put cost."""
    from samba_chain import BARE_METAL_OCC_COMMAND, NEXTCLOUD_DATA, QuillmereRun, wait_until
    nc = chain.nextcloud
    reader, writer = os.pipe()
    config = (f"NEXTCLOUD_OCC_COMMAND={BARE_METAL_OCC_COMMAND}\n"
              f"NEXTCLOUD_DATA_DIRECTORY={NEXTCLOUD_DATA}\n").encode()
    run = QuillmereRun(binary, chain, config, os.path.join(REPO, "tests", "standins", "docker-print"))
    run.service.stdout_fd = writer
    run.start()
    os.close(writer)
    execs.watch(run.service.proc.pid)
    out = LineClock(reader)
    files = os.path.join(chain.tmp, "client")
    rows = {key: [] for key in END_TO_END}
    rows["scans"], rows["trace"] = [], []
    try:
        for name in names:
            with open(os.path.join(files, name), "w") as f:
                f.write(f"sample {name}\n")
            wait_idle(run, out)
            before = time.monotonic()
            chain.smbclient("nextcloud", "alice", f"cd e2e; put {name}", cwd=files)
            t0 = time.monotonic()
            size = os.path.getsize(os.path.join(files, name))
            # The row as the disk has it: a scan that ran before the write ended would show it empty.
            try:
                wait_until(lambda: (nc.cache_row("alice", f"files/e2e/{name}") or {}).get("size") == size, 30,
                           f"{name} in the file cache", interval=0.001)
            except AssertionError:
                print(f"{label}: {name} never reached the file cache as it is on disk:", nc.cache_row("alice", f"files/e2e/{name}"),
                      [line for _, line in journal_lines.lines[-20:] if name in line], [line for _, line in out.lines[-20:]],
                      run.stderr()[-2000:], sep="\n", file=sys.stderr)
                raise
            row_at = time.monotonic()
            first_line = wait_until(lambda: journal_lines.first(t0 - 5, lambda l: name in l), 10, "the journal line")
            started = wait_until(lambda: out.first(first_line - 0.5, lambda l: l.startswith("Run command: ")), 10,
                                 "the scan's start")
            exec_at = wait_until(lambda: execs.first_child_exec(run.service.proc.pid, first_line - 0.5), 10,
                                 "the scan's exec")
            wait_idle(run, out)
            commands = [l for when, l in out.lines if when >= before and l.startswith("Run command: ")]
            done = next((l for when, l in out.lines if when >= started and l.startswith("Scan done in ")), None)
            rows["e2e"].append(row_at - t0)
            rows["journald"].append(first_line - t0)
            rows["line to row"].append(row_at - first_line)
            rows["quillmere"].append(started - first_line)
            rows["exec"].append(exec_at - first_line)
            if done:
                rows["scan"].append(float(done.split()[3]))
            rows["scans"].append(len(commands))
            # For a look at a put that cost more than one scan: its lines as a follower got them (when,
            # from the first), the commands quillmere ran and all it printed.
            rows["trace"].append({"lines": [(round(when - first_line, 4), line) for when, line in journal_lines.lines
                                            if when >= before and name in line],
                                  "commands": commands,
                                  "output": [(round(when - first_line, 4), line) for when, line in out.lines
                                             if when >= before]})
            # The scan that brought the row, by hand, through the shell as quillmere runs it.
            rows["by hand"].append(timed(["sh", "-c", commands[0][len("Run command: "):]])[0])
            # Its sudo logs to journald too: let journald's hand-on of those lines pass before the next put.
            time.sleep(1)
    finally:
        run.stop()
        out.thread.join(10)
        os.close(reader)
    return rows


def end_to_end(binaries, samples, rounds):
    """The end-to-end measure for each (label, binary), interleaved round by round over one chain: {label: rows}."""
    from samba_chain import SambaChain, wait_until
    chain = SambaChain(users=("alice",), nextcloud=True)
    chain.__enter__()
    try:
        nc = chain.nextcloud
        occ = ["sudo", "-u", "www-data", "php", nc.occ_path]
        journal = subprocess.Popen(["journalctl", "-u", "smbd", "-f", "-n", "0", "-o", "cat"]
                                   + ([f"--directory={chain.journal_dir}"] if chain.mode == "relay" else []),
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        journal_lines = LineClock(journal.stdout.fileno())
        execs = ExecClock()
        files = os.path.join(chain.tmp, "client")
        os.mkdir(files)
        chain.smbclient("nextcloud", "alice", "mkdir e2e", cwd=files)
        subprocess.run(occ + ["files:scan", "--path=/alice/files/e2e"], check=True, stdout=subprocess.DEVNULL)
        wait_until(lambda: nc.cache_row("alice", "files/e2e"), 30, "the folder")
        results = {label: {} for label, _ in binaries}
        rounds = max(1, min(rounds, samples))
        for r in range(rounds):
            share = samples // rounds + (1 if r < samples % rounds else 0)
            for label, binary in (binaries if r % 2 == 0 else binaries[::-1]):
                names = [f"{label}-{r}-{i}.txt".replace("/", "_") for i in range(share)]
                for key, values in put_samples(chain, label, binary, names, journal_lines, execs).items():
                    results[label].setdefault(key, []).extend(values)
                    results[label].setdefault("rounds", {}).setdefault(key, []).append(values)
        journal.terminate()
        journal.wait()
        return results, chain.mode
    finally:
        chain.stop()


def print_end_to_end(results, samples):
    labels = list(results)
    print(f"\nEnd to end, {samples} puts of a new file into one folder per build, quillmere idle before each:\n")
    print("| from smbclient's exit | " + " | ".join(f"{label}: median | p90 | min | max" for label in labels) + " |")
    print("|---|" + "---|---|---|---|" * len(labels))
    for key, text in END_TO_END.items():
        cells = []
        for label in labels:
            values = results[label].get(key)
            cells.append(" | ".join(ms(f(values)) for f in (statistics.median, p90, min, max))
                         if values else "– | – | – | –")
        print(f"| {text} | " + " | ".join(cells) + " |")
    for label in labels:
        rows = results[label]
        per_round = ", ".join(ms(statistics.median(values)) for values in rows["rounds"]["e2e"])
        print(f"\n{label}: line to row, median of each round: {per_round}; scans per put: "
              f"median {statistics.median(rows['scans'])}, max {max(rows['scans'])}")
        if len(rows["scan"]) == len(rows["by hand"]):
            adds = [s - h for s, h in zip(rows["scan"], rows["by hand"])]
            print(f"{label}: its scan against the same by hand, sample by sample: median {ms(statistics.median(adds))}, "
                  f"min {ms(min(adds))}, max {ms(max(adds))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("samples", nargs="?", type=int, default=20, help="puts per build, end to end")
    parser.add_argument("--binary", action="append", default=[], metavar="LABEL=PATH",
                        help="a build to measure end to end; again for each further build (default: QUILLMERE_BINARY)")
    parser.add_argument("--rounds", type=int, default=4, help="rounds that the builds take in turn, end to end")
    parser.add_argument("--end-to-end", action="store_true", help="the end-to-end measure only")
    parser.add_argument("--samples-to", metavar="FILE", help="the end-to-end samples, each in seconds, as JSON")
    args = parser.parse_args()
    binaries = [tuple(b.split("=", 1)) if "=" in b else (b, b) for b in args.binary] or [("quillmere", BINARY)]
    if os.geteuid() != 0:
        sys.exit("bench/nextcloud_scan.py needs root")
    from samba_chain import in_private_mount_namespace
    if not in_private_mount_namespace():
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)
    from nextcloudkit import NextcloudInstance
    load_before = os.getloadavg()[0]
    costs = {}
    if not args.end_to_end:
        with NextcloudInstance() as nc:
            costs = occ_costs(nc, ["sudo", "-u", "www-data", "php", nc.occ_path], max(4, args.samples // 2))
    e2e, mode = end_to_end(binaries, args.samples, args.rounds)
    load_after = os.getloadavg()[0]

    print(f"load average {load_before:.1f} before, {load_after:.1f} after; {os.cpu_count()} CPUs, "
          f"{len(os.sched_getaffinity(0))} ours; journal: {mode}")
    for label, binary in binaries:
        print(f"{label}: {binary}")
    if costs:
        print("\n| occ, one change | wall | CPU |")
        print("|---|---|---|")
        for label, (walls, cpus) in costs.items():
            print(f"| {label} | {spread(walls)} | {ms(statistics.median(cpus))} |")
    print_end_to_end(e2e, args.samples)
    if args.samples_to:
        with open(args.samples_to, "w") as f:
            json.dump({"binaries": dict(binaries), "load": [load_before, load_after], "samples": e2e}, f, indent=1)


if __name__ == "__main__":
    main()
