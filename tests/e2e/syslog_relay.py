"""Stands in for journald where no cgroup can be made: syslog in, journal export out.

Usage: syslog_relay.py SOCKET SMBD

Binds the datagram socket SOCKET (what /dev/log points at), and writes each
syslog(3) message that arrives there to stdout in the journal export format,
for systemd-journal-remote. Like journald, it files a message under
smbd.service when its sender (from SCM_CREDENTIALS) runs the program SMBD.
The first entry is written at once, so the journal file exists before
anything follows it. Runs until it is killed.
"""

import os
import re
import socket
import struct
import sys
import time

SYSLOG_LINE = re.compile(rb"<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^\[:\s]+)(?:\[(\d+)\])?: ?(.*)",
                         re.DOTALL)
CREDENTIALS = struct.Struct("iII")  # struct ucred: pid, uid, gid


def export_field(name: bytes, value: bytes) -> bytes:
    if b"\n" in value:
        return name + b"\n" + struct.pack("<Q", len(value)) + value + b"\n"
    return name + b"=" + value + b"\n"


def write_entry(out, boot_id: bytes, fields: dict):
    entry = [export_field(b"__REALTIME_TIMESTAMP", b"%d" % (time.time_ns() // 1000)),
             export_field(b"__MONOTONIC_TIMESTAMP", b"%d" % (time.monotonic_ns() // 1000)),
             export_field(b"_BOOT_ID", boot_id),
             export_field(b"_HOSTNAME", socket.gethostname().encode())]
    entry += [export_field(name, value) for name, value in fields.items()]
    out.write(b"".join(entry) + b"\n")
    out.flush()


def sender_program(pid: int) -> str:
    try:
        return os.path.realpath(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


# Senders seen running smbd. An smbd child logs its last lines (the close at
# the end of an upload) just before it exits when the client disconnects, and
# a busy relay may look the pid up only once it is gone; journald keeps what
# it learnt of a recent sender for the same reason.
smbd_senders = set()


def sent_by(pid: int, smbd: str) -> bool:
    program = sender_program(pid)
    if program == smbd:
        smbd_senders.add(pid)
    elif program:
        smbd_senders.discard(pid)  # the pid now runs something else
    return pid in smbd_senders


def fields_of(datagram: bytes, pid: int, smbd: str) -> dict:
    datagram = datagram.rstrip(b"\n\0")
    fields = {}
    match = SYSLOG_LINE.fullmatch(datagram)
    if match:
        priority = int(match.group(1))
        fields[b"PRIORITY"] = b"%d" % (priority & 7)
        fields[b"SYSLOG_FACILITY"] = b"%d" % (priority >> 3)
        fields[b"SYSLOG_IDENTIFIER"] = match.group(2)
        if match.group(3):
            fields[b"SYSLOG_PID"] = match.group(3)
        fields[b"MESSAGE"] = match.group(4)
    else:
        fields[b"MESSAGE"] = datagram
    if pid:
        fields[b"_PID"] = b"%d" % pid
        if sent_by(pid, smbd):
            fields[b"_SYSTEMD_UNIT"] = b"smbd.service"
    return fields


def main():
    path, smbd = sys.argv[1], os.path.realpath(sys.argv[2])
    with open("/proc/sys/kernel/random/boot_id", "rb") as f:
        boot_id = f.read().strip().replace(b"-", b"")
    out = sys.stdout.buffer

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    sock.bind(path)
    os.chmod(path, 0o666)
    write_entry(out, boot_id, {b"SYSLOG_IDENTIFIER": b"syslog-relay", b"MESSAGE": b"relay started"})

    while True:
        data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(CREDENTIALS.size))
        pid = 0
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = CREDENTIALS.unpack(payload[:CREDENTIALS.size])[0]
        write_entry(out, boot_id, fields_of(data, pid, smbd))


if __name__ == "__main__":
    main()
