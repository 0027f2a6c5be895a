#!/usr/bin/env python3
"""What the companion app costs on the kit's real Nextcloud 32, in one run: a burst of
renames over three targets (alice, bob, group folder 1) brought into the file cache
  - with plain occ, one scoped shallow files:scan / groupfolders:scan per target, as quillmere
    folds a burst into one scan per target without the app (the file ids change);
  - with one occ quillmere:apply process, one request per target (the ids stay);
against the floor: one PHP start-up of occ doing nothing (occ status).
It prints PHP start-ups, wall time and CPU (user+system of the PHP processes) per change, and
the time from a request's write to its answer with the worker running.
Run as root: bench/companion_app.py [changes-per-target, default 30]."""

import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "nextcloud"))

import companionapp  # noqa: E402
from nextcloudkit import NextcloudInstance  # noqa: E402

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


if __name__ == "__main__":
    main()
