#!/usr/bin/env python3
"""What the companion app costs on the kit's real Nextcloud 32, in one run: a burst of
renames over three targets (alice, bob, group folder 1) brought into the file cache
  - with plain occ, one scoped shallow files:scan / groupfolders:scan per target, as quillmere
    folds a burst into one scan per target without the app (the file ids change);
  - with one occ quillmere:apply process, one request per target (the ids stay);
against the floor: one PHP start-up of occ doing nothing (occ status).
It prints PHP start-ups, wall time and CPU (user+system of the PHP processes) per change, and
the time from a request's write to its answer with the worker running.
Then the same through quillmere itself (QUILLMERE_BINARY, default build/quillmere) reading a
FIFO journal, with and without NEXTCLOUD_COMPANION_APP: PHP start-ups for the burst of renamed
lines, and the time from one line's write to quillmere's line saying its scan is done (the
cache row is written before it), with no journald in between.
Run as root: bench/companion_app.py [changes-per-target, default 30]."""

import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "nextcloud"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import companionapp  # noqa: E402
from harness import Service, audit, wait_until  # noqa: E402
from nextcloudkit import NextcloudInstance  # noqa: E402
import shutil  # noqa: E402

TARGETS = ("alice", "bob", "__groupfolders/1")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def make_files(nc, per_target, round_):
    for target in TARGETS:
        top = nc.files_dir(target)
        names = " ".join(f"f{i}-{round_}.txt" for i in range(per_target))
        nc.as_web_user("sh", "-c", f"mkdir -p {top}/bench && cd {top}/bench && for n in {names}; do echo x > $n; done")
        scan(nc, target, None)


def rename_all(nc, per_target, round_):
    for target in TARGETS:
        top = nc.files_dir(target)
        nc.as_web_user("sh", "-c", f"cd {top}/bench && for i in $(seq 0 {per_target - 1}); do "
                       f"mv f$i-{round_}.txt g$i-{round_}.txt; done")


def scan(nc, target, path):
    if target.startswith("__groupfolders/"):
        args = ["groupfolders:scan"] + ([f"--path={path}", "--shallow"] if path else []) + ["--", "1"]
    else:
        args = ["files:scan", f"--path=/{target}/files" + (f"/{path}" if path else "")] + (["--shallow"] if path else [])
    nc.occ(*args, check=True)


def ids(nc, target, per_target, round_, prefix):
    return [(nc.cache_row(target, f"files/bench/{prefix}{i}-{round_}.txt") or {}).get("fileid")
            for i in range(per_target)]


def counting_occ(nc):
    """An occ command that counts its own starts (one PHP start-up each) in a file."""
    starts = os.path.join(nc.root, "occ-starts")
    occ = os.path.join(nc.root, "counting-occ")
    with open(occ, "w") as f:
        f.write(f"#!/bin/sh\necho \"$1\" >> '{starts}'\n"
                f"exec {shutil.which('runuser')} -u www-data -- php '{nc.occ_path}' \"$@\"\n")
    os.chmod(occ, 0o755)
    return occ, starts


def through_quillmere(nc, per_target, companion):
    occ, starts = counting_occ(nc)
    config = (f"NEXTCLOUD_OCC_COMMAND={occ}\nNEXTCLOUD_DATA_DIRECTORY={nc.data}\n"
              f"NEXTCLOUD_COMPANION_APP={'yes' if companion else 'no'}\n").encode()
    round_ = 2 if companion else 3
    make_files(nc, per_target, round_)
    before = {t: ids(nc, t, per_target, round_, "f") for t in TARGETS}
    done = b"Scan done by quillmere:apply"
    with Service(config=config, docker=False) as svc:
        if os.path.exists(starts):
            os.unlink(starts)
        rename_all(nc, per_target, round_)
        lines = [audit(t.encode(), b"renameat", f"{nc.files_dir(t)}/bench/f{i}-{round_}.txt|"
                       f"{nc.files_dir(t)}/bench/g{i}-{round_}.txt".encode())
                 for t in TARGETS for i in range(per_target)]
        start = time.monotonic()
        svc.send(*lines)
        wait_until(lambda: all(nc.cache_row(t, f"files/bench/g{per_target - 1}-{round_}.txt") for t in TARGETS)
                   and all(nc.tree_matches_disk(t) for t in TARGETS), timeout=300, what="the burst in the cache")
        burst_wall = time.monotonic() - start
        with open(starts) as f:
            burst_starts = len(f.read().splitlines())
        kept = sum(a == b for t in TARGETS for a, b in zip(before[t], ids(nc, t, per_target, round_, "g")))

        # One new file at a time, in a small folder of its own: its line's write to its row.
        single = []
        top = nc.files_dir("alice")
        nc.as_web_user("mkdir", f"{top}/single-{round_}")
        for i in range(20):
            name = f"single-{round_}/n{i}"
            nc.as_web_user("sh", "-c", f"echo {i} > {top}/{name}")
            line = audit(b"alice", b"pwrite_send", f"{top}/{name}".encode())
            answers = svc.stdout().count(done)
            sent = time.monotonic()
            svc.send(line)
            wait_until(lambda: nc.cache_row("alice", f"files/{name}"), timeout=60, interval=0.002,
                       what="the new file's row")
            single.append(time.monotonic() - sent)
            # The next line finds quillmere idle, as a lone change would: the app has answered, or
            # no occ runs beside the journal follower.
            if companion:
                wait_until(lambda: svc.stdout().count(done) > answers, timeout=60, what="the answer")
            else:
                wait_until(lambda: len(svc.children()) <= 1, timeout=60, what="the scan's end")
        single.sort()
    return burst_starts, burst_wall, kept, single


def main():
    per_target = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    changes = per_target * len(TARGETS)
    with NextcloudInstance() as nc:
        companionapp.install(nc)

        cpu, start = children_cpu(), time.monotonic()
        floor_runs = 5
        for _ in range(floor_runs):
            nc.occ("status", check=True)
        floor_wall = (time.monotonic() - start) / floor_runs
        floor_cpu = (children_cpu() - cpu) / floor_runs

        # Without the app: the burst folded into one scoped shallow scan per target.
        make_files(nc, per_target, 0)
        before = {t: ids(nc, t, per_target, 0, "f") for t in TARGETS}
        rename_all(nc, per_target, 0)
        cpu, start = children_cpu(), time.monotonic()
        for target in TARGETS:
            scan(nc, target, "bench")
        plain_wall, plain_cpu = time.monotonic() - start, children_cpu() - cpu
        plain_kept = sum(a == b for t in TARGETS for a, b in zip(before[t], ids(nc, t, per_target, 0, "g")))

        # With the app: one worker, one request per target with its renames, in one burst.
        make_files(nc, per_target, 1)
        before = {t: ids(nc, t, per_target, 1, "f") for t in TARGETS}
        rename_all(nc, per_target, 1)
        cpu, start = children_cpu(), time.monotonic()
        worker = companionapp.ApplyWorker(nc)
        latencies = []
        for n, target in enumerate(TARGETS):
            request = {"id": n, "renames": [{"from": f"bench/f{i}-1.txt", "to": f"bench/g{i}-1.txt"}
                                            for i in range(per_target)],
                       "scope": {"folder": "bench", "shallow": True}}
            request.update({"groupfolder": 1} if target.startswith("__") else {"user": target})
            sent = time.monotonic()
            answer = worker.send(request)
            latencies.append(time.monotonic() - sent)
            assert answer["outcome"] == "succeeded" and len(answer["applied"]) == per_target, answer
        worker.close()
        app_wall, app_cpu = time.monotonic() - start, children_cpu() - cpu
        app_kept = sum(a == b for t in TARGETS for a, b in zip(before[t], ids(nc, t, per_target, 1, "g")))

        # One change at a time through a running worker: a request's write to its answer.
        worker = companionapp.ApplyWorker(nc)
        worker.send({"id": "warm", "user": "alice", "scope": {"folder": "bench", "shallow": True}})
        single = []
        for i in range(20):
            nc.as_web_user("sh", "-c", f"echo {i} > {nc.files_dir('alice')}/bench/one.txt")
            sent = time.monotonic()
            worker.send({"id": i, "user": "alice", "scope": {"folder": "bench", "shallow": True}})
            single.append(time.monotonic() - sent)
        worker.close()
        single.sort()

        print(f"changes: {changes} renames over {len(TARGETS)} targets ({per_target} each)")
        print(f"floor: one PHP start-up of occ (occ status): {floor_wall * 1000:.0f} ms wall, {floor_cpu * 1000:.0f} ms CPU")
        print(f"without the app: {len(TARGETS)} PHP start-ups, {plain_wall:.2f} s wall, "
              f"{plain_wall / changes * 1000:.0f} ms wall and {plain_cpu / changes * 1000:.0f} ms CPU per change; "
              f"file ids kept: {plain_kept}/{changes}")
        print(f"with the app: 1 PHP start-up, {app_wall:.2f} s wall, "
              f"{app_wall / changes * 1000:.1f} ms wall and {app_cpu / changes * 1000:.1f} ms CPU per change; "
              f"file ids kept: {app_kept}/{changes}; per request of {per_target} renames: "
              + ", ".join(f"{x * 1000:.0f} ms" for x in latencies))
        print(f"with the worker running, one changed file, request to answer (shallow scan of a "
              f"{per_target + 1}-file folder): median {single[len(single) // 2] * 1000:.1f} ms, "
              f"max {single[-1] * 1000:.1f} ms")

        for companion in (False, True):
            starts, wall, kept, single = through_quillmere(nc, per_target, companion)
            print(f"quillmere {'with' if companion else 'without'} the app: the burst of {changes} renamed lines "
                  f"cost {starts} PHP start-ups and {wall:.2f} s until the cache held it; file ids kept: "
                  f"{kept}/{changes}; one new file in a small folder, its line to its cache row: median "
                  f"{single[len(single) // 2] * 1000:.0f} ms, max {single[-1] * 1000:.0f} ms")


if __name__ == "__main__":
    main()
