"""The companion app (nextcloud-app/quillmere) on a kit instance, for tests.

    nc = start_for_class(cls)
    install(nc)                          # copied into apps/, enabled with occ
    with ApplyWorker(nc) as worker:      # one occ quillmere:apply process
        answer = worker.send({"id": 1, "user": "alice", "renames": [...], "scope": {...}})
    share_id = make_share(nc, "alice", "Docs/a.txt", "bob")
    show_share(nc, share_id)             # {"fileId": ..., "path": "/alice/files/Docs/a.txt"}
"""

import json
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
APP_SOURCE = os.path.join(HERE, "..", "..", "nextcloud-app", "quillmere")
WEB_USER = "www-data"


def install(nc):
    """Installs the app into the instance the way the README says: a copy in apps/, then
    occ app:enable quillmere."""
    target = os.path.join(nc.server, "apps", "quillmere")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(APP_SOURCE, target)
    subprocess.run(["chown", "-R", f"{WEB_USER}:{WEB_USER}", target], check=True)
    # The share tool must be readable by www-data wherever the repository lives.
    shutil.copy(os.path.join(HERE, "share.php"), os.path.join(nc.root, "share.php"))
    os.chmod(os.path.join(nc.root, "share.php"), 0o644)
    nc.occ("app:enable", "quillmere", check=True)


def _share_tool(nc, *args):
    result = subprocess.run(["runuser", "-u", WEB_USER, "--", "php", os.path.join(nc.root, "share.php"),
                             nc.server, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"share.php {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout.strip()


def make_share(nc, owner, path, recipient):
    """Shares `path` (relative to owner's files) with `recipient` through Nextcloud's share
    manager; returns the share's full id."""
    return _share_tool(nc, "create", owner, path, recipient)


def show_share(nc, share_id):
    """What the share points at, as Nextcloud's share manager sees it: {"fileId", "path"}."""
    return json.loads(_share_tool(nc, "show", share_id))


class ApplyWorker:
    """One `occ quillmere:apply` process; send() writes one request and reads its answer."""

    def __init__(self, nc):
        self.process = subprocess.Popen(nc.occ_argv("quillmere:apply"), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env={**os.environ, "LANG": "C"})

    def send(self, request):
        line = request if isinstance(request, str) else json.dumps(request)
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise AssertionError(f"quillmere:apply ended without an answer: {self.process.stderr.read()}")
        return json.loads(answer)

    def close(self):
        """Ends stdin and waits; returns the exit status."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        status = self.process.wait(timeout=120)
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.close()
