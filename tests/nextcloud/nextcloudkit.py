"""The real Nextcloud 32 of tests/nextcloud/nextcloud-kit.tar.xz, for tests.

One import gives a test what it needs to judge "Nextcloud sees it" by
Nextcloud's own file cache:

    from nextcloudkit import NextcloudInstance, start_for_class

    class SomeTest(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.nc = start_for_class(cls)           # about 6 s, once per class

        def test_a_put_is_seen(self):
            ...change files under self.nc.files_dir("alice")...
            self.nc.occ("files:scan", "--path=alice/files")
            self.assertEqual(self.nc.tree_differences("alice"), [])

The kit is unpacked once into a cache directory (QUILLMERE_TEST_CACHE, by
default /var/cache/quillmere-test), keyed by the tarball's hash, and every
instance is a fresh copy of it set up by the kit's own setup-nextcloud: users
alice and bob, group "projects" with alice, group folder 1. occ runs as
www-data, as in production; the file cache is read from the
instance's SQLite database (oc_filecache joined with oc_storages), by a process of
www-data (see CACHE_READER).

A target is named as quillmere names it: a user ("alice"), or a group folder
("__groupfolders/1"). Cache paths are relative to the target's storage, as
Nextcloud keeps them: "files/Docs/a.txt" for both.
"""

import fcntl
import hashlib
import json
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KIT_TARBALL = os.path.join(HERE, "nextcloud-kit.tar.xz")
CACHE_DIR = os.environ.get("QUILLMERE_TEST_CACHE", "/var/cache/quillmere-test")
WEB_USER = "www-data"

# The Debian packages the kit needs; scripts/test installs them. Debian's
# php-* packages bring the release's own PHP (8.2 on Debian 12, 8.4 on 13).
DEBIAN_PACKAGES = ("php-cli", "php-sqlite3", "php-xml", "php-mbstring", "php-gd",
                   "php-zip", "php-curl", "sqlite3")
# The PHP extensions setup-nextcloud checks for, and the package that brings each.
PHP_EXTENSIONS = {"pdo_sqlite": "php-sqlite3", "dom": "php-xml", "simplexml": "php-xml",
                  "xmlreader": "php-xml", "xmlwriter": "php-xml", "mbstring": "php-mbstring",
                  "gd": "php-gd", "zip": "php-zip", "curl": "php-curl", "ctype": "php-cli",
                  "posix": "php-cli"}
INSTALL_HINT = "scripts/install-deps " + " ".join(DEBIAN_PACKAGES)

# The file cache is read by a process of the web server's user, on one connection that stays
# open, never by the test's own root process: with a root process opening and closing the
# database beside it, about one occ scan in 25 failed a write with "attempt to write a readonly
# database" (none in 600 with the same polling done as www-data). It takes one query per line,
# [sql, params] in JSON, and answers {"rows": [...]} or {"error": "..."}.
CACHE_READER = r"""
import json, sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=60)
for line in sys.stdin:
    sql, params = json.loads(line)
    try:
        answer = {"rows": [list(row) for row in db.execute(sql, params).fetchall()]}
    except sqlite3.Error as error:
        answer = {"error": str(error)}
    print(json.dumps(answer), flush=True)
"""
# Debian's own Python: one the test runs under may live where www-data cannot reach.
READER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def missing_packages():
    """The Debian packages that the kit needs and that this machine lacks (from what PHP really
    loads, not from dpkg alone), in the order of DEBIAN_PACKAGES."""
    missing = set()
    if shutil.which("sqlite3") is None:
        missing.add("sqlite3")
    if shutil.which("php") is None:
        missing.update(p for p in DEBIAN_PACKAGES if p.startswith("php"))
    else:
        loaded = subprocess.run(["php", "-r", 'echo implode(" ", array_map("strtolower", get_loaded_extensions()));'],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout.split()
        missing.update(package for ext, package in PHP_EXTENSIONS.items() if ext not in loaded)
    return [p for p in DEBIAN_PACKAGES if p in missing]


def why_nextcloud_cannot_run():
    """Why no kit instance can be set up here, or None when one can."""
    if os.geteuid() != 0:
        return "setting up the Nextcloud kit needs root (its files belong to www-data)"
    try:
        pwd.getpwnam(WEB_USER)
    except KeyError:
        return f"no system user {WEB_USER}"
    missing = missing_packages()
    if missing:
        return f"missing {' '.join(missing)}: run {INSTALL_HINT}"
    return None


def kit_dir():
    """The unpacked kit (the directory holding setup-nextcloud), unpacked on first use."""
    with open(KIT_TARBALL, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    home = os.path.join(CACHE_DIR, f"nextcloud-kit-{digest}")
    kit = os.path.join(home, "nextcloud-kit")
    if os.path.exists(os.path.join(kit, "setup-nextcloud")):
        return kit
    os.makedirs(CACHE_DIR, exist_ok=True)
    # Test modules run in parallel: one unpacks, the others wait for it.
    with open(os.path.join(CACHE_DIR, "nextcloud-kit.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(kit, "setup-nextcloud")):
            work = tempfile.mkdtemp(prefix="nextcloud-kit-", dir=CACHE_DIR)
            try:
                subprocess.run(["tar", "-xJf", KIT_TARBALL, "-C", work], check=True, stdin=subprocess.DEVNULL)
                shutil.rmtree(home, ignore_errors=True)
                os.rename(work, home)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return kit


class NextcloudInstance:
    """One Nextcloud set up from the kit; `start()` sets it up, `stop()` removes it.

    `root`: an absent or empty directory for the server (a fresh temporary one by default);
    `data`: its data directory (by default root/data), absent or empty. Both must be
    reachable by www-data. `occ_prefix` replaces the command occ runs under, by default
    `runuser -u www-data -- php`; for example a `docker exec` line."""

    def __init__(self, root=None, data=None, occ_prefix=None, log=None):
        self.own_root = root is None
        self.root = root
        self.data = data
        self.occ_prefix = list(occ_prefix) if occ_prefix else ["runuser", "-u", WEB_USER, "--", "php"]
        self.log = log or (lambda text: None)
        self.db = None
        self.setup_output = ""
        # The file cache's reader (see CACHE_READER), started at the first query.
        self.reader = None
        self.reader_lock = threading.Lock()

    # Set-up

    def start(self):
        why = why_nextcloud_cannot_run()
        if why:
            raise RuntimeError(why)
        kit = kit_dir()
        if self.root is None:
            self.root = tempfile.mkdtemp(prefix="quillmere-nc-")
            os.chmod(self.root, 0o755)
        self.server = os.path.join(self.root, "nc") if self.own_root else self.root
        self.data = self.data or os.path.join(self.server, "data")
        result = subprocess.run([os.path.join(kit, "setup-nextcloud"), self.server, self.data, WEB_USER],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env={**os.environ, "LANG": "C"})
        self.setup_output = result.stdout + result.stderr
        if result.returncode != 0:
            raise RuntimeError(f"setup-nextcloud failed ({result.returncode}):\n{self.setup_output[-3000:]}")
        self.log(self.setup_output.splitlines()[-3])
        # setup-nextcloud installs with the default dbname.
        self.db = os.path.join(self.data, "owncloud.db")
        if not os.path.exists(self.db):
            raise RuntimeError(f"no database at {self.db} after setup-nextcloud")
        return self

    def stop(self):
        with self.reader_lock:
            if self.reader is not None:
                self.reader.kill()
                self.reader.wait()
                self.reader.stdin.close()
                self.reader.stdout.close()
                self.reader = None
        if self.own_root and self.root:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # occ

    @property
    def occ_path(self):
        return os.path.join(self.server, "occ")

    def occ_argv(self, *args):
        return [*self.occ_prefix, self.occ_path, *args]

    def occ(self, *args, check=False, timeout=300):
        """Runs occ with `args`; returns the CompletedProcess (text, stdout and stderr apart)."""
        result = subprocess.run(self.occ_argv(*args), stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=timeout, env={**os.environ, "LANG": "C"})
        if check and result.returncode != 0:
            raise AssertionError(f"occ {' '.join(args)} exited with {result.returncode}:\n"
                                 f"{result.stdout}{result.stderr}")
        return result

    def maintenance(self, on):
        self.occ("maintenance:mode", "--on" if on else "--off", check=True)

    # Files on disk

    def as_web_user(self, *argv):
        """Runs argv as www-data (so that what it creates belongs to Nextcloud, as over Samba)."""
        subprocess.run(["runuser", "-u", WEB_USER, "--", *argv], check=True, stdin=subprocess.DEVNULL)

    def storage_dir(self, target):
        """The directory on disk of a target's storage: DATA/alice, DATA/__groupfolders/1."""
        return os.path.join(self.data, target)

    def files_dir(self, target):
        """Where a target's files are on disk: DATA/alice/files, DATA/__groupfolders/1/files."""
        return os.path.join(self.storage_dir(target), "files")

    # The file cache

    def storage_name(self, target):
        """oc_storages.id of a target: home::alice, local::DATA/__groupfolders/1/."""
        if target.startswith("__groupfolders/"):
            return f"local::{self.data}/{target}/"
        return f"home::{target}"

    def query(self, sql, params=()):
        """Rows of a read-only query on the instance's database, as tuples; an SQL error
        raises sqlite3.Error with SQLite's message."""
        with self.reader_lock:
            if self.reader is None or self.reader.poll() is not None:
                self.reader = subprocess.Popen(
                    ["runuser", "-u", WEB_USER, "--", READER_PYTHON, "-c", CACHE_READER, self.db],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.reader.stdin.write(json.dumps([sql, list(params)]) + "\n")
            self.reader.stdin.flush()
            answer = self.reader.stdout.readline()
        if not answer:
            raise RuntimeError(f"the file cache's reader ended (status {self.reader.wait()})")
        answer = json.loads(answer)
        if "error" in answer:
            raise sqlite3.Error(answer["error"])
        return [tuple(row) for row in answer["rows"]]

    def cache_row(self, target, path):
        """The file cache's row for `path` in the target's storage, as a dict (fileid, size, mtime,
        etag, mimetype), or None."""
        rows = self.query(
            "select f.fileid, f.size, f.mtime, f.etag, m.mimetype from oc_filecache f"
            " join oc_storages s on s.numeric_id = f.storage"
            " left join oc_mimetypes m on m.id = f.mimetype"
            " where s.id = ? and f.path = ?", (self.storage_name(target), path))
        if not rows:
            return None
        fileid, size, mtime, etag, mimetype = rows[0]
        return {"fileid": fileid, "size": size, "mtime": mtime, "etag": etag, "mimetype": mimetype}

    def etag(self, target, path="files"):
        row = self.cache_row(target, path)
        return row and row["etag"]

    def cache_tree(self, target, under="files"):
        """{path: (kind, size, mtime)} of every row at or below `under` in the target's storage;
        kind is "dir" or "file"."""
        rows = self.query(
            "select f.path, m.mimetype, f.size, f.mtime from oc_filecache f"
            " join oc_storages s on s.numeric_id = f.storage"
            " left join oc_mimetypes m on m.id = f.mimetype"
            " where s.id = ? and (f.path = ? or f.path like ? escape '\\')",
            (self.storage_name(target), under, _like_prefix(under) + "/%"))
        return {path: ("dir" if mimetype == "httpd/unix-directory" else "file", size, mtime)
                for path, mimetype, size, mtime in rows}

    def disk_tree(self, target, under="files"):
        """{path: (kind, size, mtime)} of what is on disk at or below `under`, the way the file
        cache would hold it: a folder's size is the sum of the sizes below it, and its mtime is
        not compared (None)."""
        base = self.storage_dir(target)
        top = os.path.join(base, under)
        tree = {}

        def walk(path, rel):
            st = os.lstat(path)
            if not os.path.isdir(path):
                tree[rel] = ("file", st.st_size, int(st.st_mtime))
                return st.st_size
            total = 0
            for name in sorted(os.listdir(path)):
                total += walk(os.path.join(path, name), f"{rel}/{name}")
            tree[rel] = ("dir", total, None)
            return total

        if os.path.exists(top):
            walk(top, under)
        return tree

    def tree_differences(self, target, under="files"):
        """What the file cache gets wrong about the disk at or below `under`, one line each;
        empty when it holds exactly what is on disk (every file with its size and mtime, every
        folder with the size of its contents, so none left at -1)."""
        return compare_trees(self.disk_tree(target, under), self.cache_tree(target, under))

    def tree_matches_disk(self, target, under="files"):
        return not self.tree_differences(target, under)

    def write_sql(self, sql):
        """Runs SQL on the instance's database through sqlite3 as www-data, so that whatever
        files SQLite creates beside it stay Nextcloud's. Waits for a writer that holds the
        database, as occ does."""
        subprocess.run(["runuser", "-u", WEB_USER, "--", "sqlite3", "-bail", "-cmd", ".timeout 60000", self.db, sql],
                       check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)

    # Locks

    def file_locks(self):
        """Rows (key, lock, ttl) of oc_file_locks that are held (lock != 0)."""
        return self.query("select key, lock, ttl from oc_file_locks where lock <> 0")

    def scanner_lock_key(self, target, path):
        """The oc_file_locks key of the lock that a scan rooted at `path` (in the target's
        storage, e.g. "files/Docs") holds while it runs."""
        storage_path = "scanner::" + path
        return "files/" + hashlib.md5(f"{self.storage_name(target)}::{storage_path.strip('/')}".encode()).hexdigest()

    def plant_scanner_lock(self, target, path, ttl=3600):
        """Leaves the exclusive lock of a scan rooted at `path` behind, as a SIGKILLed scan does."""
        key = self.scanner_lock_key(target, path)
        self.write_sql(f"insert or replace into oc_file_locks (key, lock, ttl) values "
                       f"('{key}', -1, strftime('%s','now') + {int(ttl)});")
        return key

    def remove_lock(self, key):
        self.write_sql(f"delete from oc_file_locks where key = '{key}';")


def compare_trees(disk, cache):
    """The differences between a disk_tree() and a cache_tree(), one line each."""
    problems = []
    for path in sorted(set(disk) | set(cache)):
        want, got = disk.get(path), cache.get(path)
        if got is None:
            problems.append(f"{path}: on disk {want}, not in the file cache")
        elif want is None:
            problems.append(f"{path}: in the file cache {got}, not on disk")
        elif want[0] != got[0] or want[1] != got[1] or (want[2] is not None and want[2] != got[2]):
            problems.append(f"{path}: on disk {want}, in the file cache {got}")
    return problems


def _like_prefix(text):
    return re.sub(r"([\\%_])", r"\\\1", text)


def start_for_class(cls, **kwargs):
    """A NextcloudInstance set up for a test class, removed at the class's cleanup. Raises
    SkipTest only where no instance can ever run (not root); missing packages fail, since
    scripts/test installs them."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("the Nextcloud kit needs root")
    instance = NextcloudInstance(**kwargs)
    cls.addClassCleanup(instance.stop)
    return instance.start()
