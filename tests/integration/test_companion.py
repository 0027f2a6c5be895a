"""quillmere's side of the companion app (NEXTCLOUD_COMPANION_APP=yes) against a stand-in for
`occ quillmere:apply`: what only quillmere decides, the worker's lifetime. A worker that holds a
request past SCAN_TIMEOUT_SECONDS is stopped and the request runs again in a new one; the
service's SIGTERM cuts the request in flight short and leaves no worker behind; occ saying that
the app is missing brings one error line and plain scans. The real app on the real Nextcloud is
tests/nextcloud/test_companion_service.py."""

import os
import signal
import unittest

from harness import Service, audit, wait_until

# occ as the stand-in: `quillmere:apply` answers each request with its id, after waiting while
# the file "hold" exists, with the outcome and reason in the file "answer" once if it exists; with the file "missing", it says what occ says without the app.
# Every other command (a plain scan) only logs itself.
STANDIN = r"""#!/bin/sh
dir=$(dirname "$0")
if [ "$1" != quillmere:apply ]; then echo "scan $*" >> "$dir/log"; exit 0; fi
if [ -e "$dir/missing" ]; then
  echo; echo '  There are no commands defined in the "quillmere" namespace.  '; exit 1
fi
echo "worker $$" >> "$dir/log"
while IFS= read -r line; do
  echo "request $$ $line" >> "$dir/log"
  id=${line#*\"id\":}; id=${id%%,*}
  while [ -e "$dir/hold" ]; do sleep 0.05; done
  if [ -e "$dir/answer" ]; then
    printf '{"id":%s,%s}\n' "$id" "$(cat "$dir/answer")"; rm "$dir/answer"
  else
    printf '{"id":%s,"outcome":"succeeded","applied":[],"fellBack":[]}\n' "$id"
  fi
done
"""


class CompanionWorkerTest(unittest.TestCase):
    def service(self, extra=b""):
        svc = Service(config=b"", docker=False)
        self.dir = svc.workdir
        occ = os.path.join(self.dir, "occ")
        with open(occ, "w") as f:
            f.write(STANDIN)
        os.chmod(occ, 0o755)
        with open(os.path.join(self.dir, "quillmere.config"), "wb") as f:
            f.write(b"NEXTCLOUD_OCC_COMMAND=" + occ.encode() + b"\nNEXTCLOUD_DATA_DIRECTORY=/srv/data\n"
                    b"NEXTCLOUD_COMPANION_APP=yes\n" + extra)
        return svc

    def touch(self, name):
        open(os.path.join(self.dir, name), "w").close()

    def log(self):
        path = os.path.join(self.dir, "log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def workers(self):
        return [line.split()[1] for line in self.log() if line.startswith("worker ")]

    def requests(self):
        return [line for line in self.log() if line.startswith("request ")]

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1][0] != "Z"
        except FileNotFoundError:
            return False

    def test_a_request_held_past_the_timeout_is_stopped_and_runs_again_in_a_new_worker(self):
        with self.service(b"SCAN_TIMEOUT_SECONDS=1\n") as svc:
            self.touch("hold")
            svc.send(audit(b"alice", b"renameat", b"/srv/data/alice/files/a|/srv/data/alice/files/b"))
            wait_until(lambda: b"Scan timed out after 1 s, stopping it: alice" in svc.stderr(), 30,
                       "the timeout")
            first = self.workers()[0]
            wait_until(lambda: not self.alive(first), 30, "the held worker to end")
            os.unlink(os.path.join(self.dir, "hold"))
            svc.wait_for_stdout(b"Scan done by quillmere:apply: alice", timeout=30)
            self.assertEqual(len(self.workers()), 2)
            # The retry carries the rename again, in the same words.
            self.assertEqual([r.split(" ", 2)[2] for r in self.requests()][0].replace('"id":1', '"id":2'),
                             self.requests()[1].split(" ", 2)[2])

    def test_answers_settle_as_a_plain_scans_outcome_would(self):
        with self.service() as svc:
            with open(os.path.join(self.dir, "answer"), "w") as f:
                f.write('"outcome":"failed","reason":"Another process is already scanning \'/alice/files\'"')
            svc.send(audit(b"alice", b"pwrite_send", b"/srv/data/alice/files/x"))
            svc.wait_for_stdout(b"Scan done by quillmere:apply: alice", timeout=30)
            self.assertIn(b"Scan failed (Another process is already scanning '/alice/files'), retry in 1 s: alice",
                          svc.stderr())
            with open(os.path.join(self.dir, "answer"), "w") as f:
                f.write('"outcome":"unscannable","reason":"Unknown user nobody"')
            svc.send(audit(b"nobody", b"pwrite_send", b"/srv/data/nobody/files/x"))
            wait_until(lambda: b"Scan failed (Unknown user nobody), not retried: nobody" in svc.stderr(), 30,
                       "the unscannable answer")
            svc.send(audit(b"bob", b"pwrite_send", b"/srv/data/bob/files/x"))
            svc.wait_for_stdout(b"Scan done by quillmere:apply: bob", timeout=30)
            self.assertEqual(sum('"user":"nobody"' in r for r in self.requests()), 1, "an unscannable target is not retried")

    def test_sigterm_cuts_the_request_in_flight_short_and_leaves_no_worker(self):
        with self.service() as svc:
            self.touch("hold")
            svc.send(audit(b"bob", b"pwrite_send", b"/srv/data/bob/files/x"))
            wait_until(lambda: self.requests(), 30, "the request to reach the worker")
            worker = self.workers()[0]
            os.kill(svc.proc.pid, signal.SIGTERM)
            self.assertEqual(svc.wait_exit(), 0)
            self.assertIn(b"Scan cut short by the stop, to run again at the next start: bob", svc.stdout())
            self.assertFalse(self.alive(worker), "the worker outlived the service")

    def test_an_app_that_is_not_installed_brings_one_error_line_and_plain_scans(self):
        with self.service() as svc:
            self.touch("missing")
            svc.send(audit(b"alice", b"pwrite_send", b"/srv/data/alice/files/Docs/x"))
            wait_until(lambda: any(l.startswith("scan files:scan") for l in self.log()), 30, "a plain scan")
            svc.send(audit(b"bob", b"pwrite_send", b"/srv/data/bob/files/y"))
            wait_until(lambda: sum(l.startswith("scan files:scan") for l in self.log()) == 2, 30, "bob's plain scan")
            # This stand-in's app list says nothing, so which of the two it is stays open.
            errors = [l for l in svc.stderr().splitlines()
                      if b"companion app is not installed or not enabled in Nextcloud" in l]
            self.assertEqual(len(errors), 1, svc.stderr())
            # The plain scan is the one quillmere runs without the app (its exact words are
            # test_scoped_scans' business), after it asked occ for the app list.
            scans = [l for l in self.log() if l.startswith("scan files:scan")]
            self.assertTrue(scans[0].startswith("scan files:scan --path=/alice/files/Docs"), self.log())


if __name__ == "__main__":
    unittest.main()
