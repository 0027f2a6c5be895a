"""The service under systemd's notification protocol: READY=1 once the
follower runs, STATUS= with the counts and the last results, WATCHDOG=1 while
the dispatcher turns, all on a NOTIFY_SOCKET of the test's; and a
configuration error that ends the start before READY=1."""

import os
import socket
import time
import unittest

from harness import Service, audit, wait_until

CONFIG = b"NEXTCLOUD_CONTAINER_NAME=web\n"


class NotifySocket:
    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setblocking(False)
        self.messages = []

    def received(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return self.messages
            self.messages.extend(line for line in data.decode().split("\n") if line)

    def statuses(self):
        return [m[len("STATUS="):] for m in self.received() if m.startswith("STATUS=")]

    def close(self):
        self.sock.close()


def notified_service(config=CONFIG, env=None):
    svc = Service(config, env=env)
    notify = NotifySocket(svc.workdir)
    svc.env["NOTIFY_SOCKET"] = notify.path
    return svc, notify


class ServiceNotifyTest(unittest.TestCase):
    def test_ready_then_a_status_with_counts_and_last_results(self):
        svc, notify = notified_service()
        try:
            with svc:
                wait_until(lambda: "READY=1" in notify.received(), what="READY=1")
                # The follower's process is there; on a slow machine it may
                # still be the shell that becomes journalctl.
                self.assertTrue(svc.descendants(), "READY=1 comes once the follower runs")
                wait_until(svc.follower, what="the follower to be journalctl")
                wait_until(lambda: "following smbd; 0 scanning, 0 queued, 0 retrying" in notify.statuses(),
                           what="the first status")
                svc.script_docker("--path=bob exit 1")
                svc.send(audit(b"alice"))
                wait_until(lambda: any("last ok alice" in s for s in notify.statuses()), what="alice's success")
                svc.send(audit(b"bob"))
                wait_until(lambda: any("last failure bob (exited with status 1)" in s for s in notify.statuses()),
                           what="bob's failure")
                last = notify.statuses()[-1]
                self.assertRegex(last, r"^following smbd; \d+ scanning, \d+ queued, \d+ retrying; "
                                       r"last ok alice at \d\d:\d\d:\d\d; "
                                       r"last failure bob \(exited with status 1\) at \d\d:\d\d:\d\d$")
        finally:
            notify.close()

    def test_the_watchdog_is_fed_while_the_dispatcher_turns(self):
        svc, notify = notified_service(env={"WATCHDOG_USEC": "300000"})
        try:
            with svc:
                wait_until(lambda: notify.received().count("WATCHDOG=1") >= 3, what="three watchdog pings")
                svc.send(audit(b"alice"))
                svc.wait_for_scans(1)
                before = notify.received().count("WATCHDOG=1")
                wait_until(lambda: notify.received().count("WATCHDOG=1") > before, what="pings after a scan")
        finally:
            notify.close()

    def test_without_a_watchdog_no_ping(self):
        svc, notify = notified_service()
        try:
            with svc:
                wait_until(lambda: "READY=1" in notify.received(), what="READY=1")
                svc.send(audit(b"alice"))
                svc.wait_for_scans(1)
                wait_until(lambda: any("last ok alice" in s for s in notify.statuses()), what="alice's success")
                self.assertNotIn("WATCHDOG=1", notify.received())
        finally:
            notify.close()

    def test_a_configuration_error_ends_the_start_before_ready(self):
        svc, notify = notified_service(config=b"NEXTCLOUD_OCC_COMMAND=php occ #\n")
        try:
            with svc:
                self.assertEqual(svc.wait_exit(), 1)
                self.assertEqual(svc.stderr(), b"Invalid NEXTCLOUD_OCC_COMMAND, it has a comment outside quotes: "
                                               b"php occ #\n")
                self.assertEqual(notify.received(), [])
        finally:
            notify.close()


if __name__ == "__main__":
    unittest.main()
