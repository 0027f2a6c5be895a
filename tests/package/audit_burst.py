"""Logs audit lines as smbd's full_audit does, from inside smbd.service's
cgroup, so that journald files them under smbd.service and counts them
against its rate limit.

Usage: audit_burst.py PID COUNT TARGET [LAST]
    PID     a process of smbd.service (its MainPID), whose cgroups it joins
    COUNT   how many lines name TARGET; then one line names LAST, if given
"""

import os
import socket
import sys


def join_cgroups_of(pid):
    """Moves this process into `pid`'s cgroups of the hierarchies systemd
    tracks units in: the unified one and, on a hybrid host, name=systemd."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            fstype, options = fields[fields.index("-") + 1], fields[-1]
            if fstype == "cgroup2":
                mounts[""] = fields[4]
            elif fstype == "cgroup" and "name=systemd" in options.split(","):
                mounts["name=systemd"] = fields[4]
    joined = 0
    with open(f"/proc/{pid}/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers in mounts:
                with open(os.path.join(mounts[controllers], path.lstrip("/"), "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
                joined += 1
    if not joined:
        sys.exit(f"no cgroup of process {pid} to join")


def main():
    pid, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
    last = sys.argv[4].encode() if len(sys.argv) > 4 else None
    join_cgroups_of(pid)
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.connect("/dev/log")
    # user.notice, full_audit's default facility and priority.
    head = b"<13>smbd_audit[%d]: alice|127.0.0.1|pc|" % os.getpid()
    for i in range(count):
        # A full receive queue blocks the send: nothing is lost on the way.
        log.send(head + target + b"|pwrite_send|ok|/srv/nextcloud/data/burst/%d.txt" % i)
    if last is not None:
        log.send(head + last + b"|pwrite_send|ok|/srv/nextcloud/data/last.txt")


if __name__ == "__main__":
    main()
