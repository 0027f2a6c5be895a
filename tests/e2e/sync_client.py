"""What a user's desktop sees: the kit's Nextcloud served over loopback by
Debian's Apache with mod_php, and Debian's desktop sync client, nextcloudcmd.

    web = WebServer(nc, workdir)          # a private apache2 in the foreground
    with web:
        alice = SyncClient(web, "alice", os.path.join(workdir, "alice"))
        alice.sync()                     # one nextcloudcmd run, non-interactive
        alice.tree()                     # {path: (kind, size, sha256)} of her folder
        user_view(nc, "alice", {"Projects": "__groupfolders/1"})   # the same of the disk
        web.requests()                   # [(method, path, status)] from the access log

The Apache instance is the test's own: its config, pid file, lock files and
logs are in `workdir`, it listens on 127.0.0.1 at a free port and runs PHP
as www-data, as Debian's apache2 does. Nextcloud trusts 127.0.0.1 and takes
the server's URL as overwrite.cli.url. Each client logs in with an app
password made by occ, as the desktop client's login flow would give it: a
login password is hashed anew on every request (half a second each here).
"""

import glob
import hashlib
import os
import shutil
import subprocess
import urllib.parse
import urllib.request

from samba_chain import StartedInContext, free_port, stop_pid, wait_until

APACHE = "apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
NEXTCLOUDCMD = "nextcloudcmd"
# Debian's names on 12 and 13 alike: mod_php comes for the release's own PHP.
DEBIAN_PACKAGES = ("apache2", "libapache2-mod-php", "nextcloud-desktop-cmd")
# The files nextcloudcmd keeps in a synced folder for itself.
CLIENT_OWN_FILES = (".sync_", "._sync_", ".owncloudsync.log", ".nextcloudsync.log")

ACCESS_LOG_FORMAT = '"%m %U %>s %B"'


def php_module():
    """The path of Debian's mod_php (libphp8.2.so on Debian 12, libphp8.4.so on 13), or None."""
    found = sorted(glob.glob(os.path.join(APACHE_MODULES, "libphp*.so")))
    return found[-1] if found else None


def why_no_client_can_run():
    """Why Apache with mod_php or nextcloudcmd cannot run here, or None."""
    missing = [p for p, there in (("apache2", shutil.which(APACHE, path="/usr/sbin:/usr/bin")),
                                  ("libapache2-mod-php", php_module()),
                                  ("nextcloud-desktop-cmd", shutil.which(NEXTCLOUDCMD)))
               if not there]
    if missing:
        return f"missing {' '.join(missing)}: run scripts/install-deps {' '.join(DEBIAN_PACKAGES)}"
    return None


class WebServer(StartedInContext):
    """The kit instance `nc` served by a private apache2 with mod_php on 127.0.0.1."""

    def __init__(self, nc, workdir):
        self.nc = nc
        self.dir = workdir
        self.proc = None
        self.port = None
        self.access_log = os.path.join(workdir, "access.log")
        self.error_log = os.path.join(workdir, "error.log")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        why = why_no_client_can_run()
        if why:
            raise RuntimeError(why)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.dir, "apache2.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        self.nc.occ("config:system:set", "trusted_domains", "1", "--value=127.0.0.1", check=True)
        self.nc.occ("config:system:set", "overwrite.cli.url", f"--value={self.url}", check=True)
        out = open(os.path.join(self.dir, "apache2.out"), "wb")
        self.proc = subprocess.Popen([shutil.which(APACHE, path="/usr/sbin:/usr/bin"), "-f", conf, "-DFOREGROUND"],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     # On SIGTERM it signals its whole process group: its own one.
                                     start_new_session=True)
        out.close()

        def answering():
            if self.proc.poll() is not None:
                raise AssertionError(f"apache2 exited with {self.proc.returncode}:\n"
                                     f"{tail(os.path.join(self.dir, 'apache2.out'))}{tail(self.error_log)}")
            try:
                with urllib.request.urlopen(self.url + "/status.php", timeout=5) as answer:
                    return b'"installed":true' in answer.read()
            except OSError:
                return False

        wait_until(answering, 30, f"Nextcloud's status.php through apache2 on {self.url}")

    def stop(self):
        stop_pid(self.proc)

    def _config(self):
        server = self.nc.server
        return f"""\
ServerRoot {self.dir}
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile {self.dir}/apache2.pid
DefaultRuntimeDir {self.dir}
Mutex file:{self.dir} default
ErrorLog {self.error_log}
LogLevel warn
User www-data
Group www-data
LoadModule mpm_prefork_module {APACHE_MODULES}/mod_mpm_prefork.so
LoadModule authz_core_module {APACHE_MODULES}/mod_authz_core.so
LoadModule dir_module {APACHE_MODULES}/mod_dir.so
LoadModule mime_module {APACHE_MODULES}/mod_mime.so
LoadModule env_module {APACHE_MODULES}/mod_env.so
LoadModule setenvif_module {APACHE_MODULES}/mod_setenvif.so
LoadModule php_module {php_module()}
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 8
TypesConfig /etc/mime.types
LogFormat {ACCESS_LOG_FORMAT} requests
CustomLog {self.access_log} requests
DocumentRoot {server}
<Directory />
  Require all denied
  AllowOverride None
</Directory>
<Directory {server}>
  Require all granted
  DirectoryIndex index.php
  <FilesMatch "\\.php$">
    SetHandler application/x-httpd-php
  </FilesMatch>
  # What occ gets from the kit's CLI settings, so that no request warns.
  php_admin_value memory_limit 512M
</Directory>
# Basic authentication reaches PHP as mod_php passes it.
SetEnvIf Authorization "(.*)" HTTP_AUTHORIZATION=$1
"""

    def requests(self):
        """[(method, path, status)] of every request so far, paths decoded, oldest first."""
        try:
            with open(self.access_log, errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            method, path, status, _ = line.split(" ", 3)
            found.append((method, urllib.parse.unquote(path), status))
        return found


class SyncClient:
    """Debian's nextcloudcmd for `user`, syncing the user's whole files into `folder`."""

    def __init__(self, web, user, folder):
        self.web = web
        self.user = user
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        made = web.nc.occ("user:auth-tokens:add", "--no-interaction", user, check=True).stdout
        self.app_password = made.strip().splitlines()[-1].strip()
        if len(self.app_password) < 32 or " " in self.app_password:
            raise AssertionError(f"no app password in occ's answer:\n{made}")

    def sync(self):
        """One sync run; fails on any error nextcloudcmd reports, and on a run that does not end
        (it waits for an answer to a question of its own: no stdin makes it give none)."""
        argv = [NEXTCLOUDCMD, "--non-interactive", "--max-sync-retries", "1",
                "-u", self.user, "-p", self.app_password, self.folder, self.web.url]
        log = os.path.join(os.path.dirname(self.folder), f"{self.user}.log")
        with open(log, "wb") as out:
            try:
                status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        timeout=60, env={**os.environ, "LANG": "C.UTF-8",
                                                         "HOME": os.path.dirname(self.folder)}).returncode
            except subprocess.TimeoutExpired:
                status = "a timeout"
        if status != 0:
            raise AssertionError(f"nextcloudcmd for {self.user} ended with {status}:\n{tail(log)}"
                                 f"\napache2's requests:\n{tail(self.web.access_log)}{tail(self.web.error_log)}")

    def tree(self):
        """{path: (kind, size, sha256)} of the client's folder, without nextcloudcmd's own files."""
        return file_tree(self.folder, skip_top=CLIENT_OWN_FILES)


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def file_tree(top, prefix="", skip_top=()):
    """{path: ("dir", None, None) or ("file", size, sha256)} below `top`, paths relative to it,
    each behind `prefix`."""
    tree = {}
    for root, dirs, files in os.walk(top):
        rel = os.path.relpath(root, top)
        rel = "" if rel == "." else rel + "/"
        if not rel:
            dirs[:] = [d for d in dirs if not d.startswith(skip_top)]
            files = [f for f in files if not f.startswith(skip_top)]
        for name in dirs:
            tree[prefix + rel + name] = ("dir", None, None)
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            tree[prefix + rel + name] = ("file", os.path.getsize(path), digest)
    return tree


def user_view(nc, user, mounts):
    """What `user`'s sync client must hold, from the disk: the user's files, and each
    group folder of `mounts` ({mount point: "__groupfolders/ID"}) at its mount point."""
    tree = file_tree(nc.files_dir(user))
    for point, target in mounts.items():
        tree[point] = ("dir", None, None)
        tree.update(file_tree(nc.files_dir(target), prefix=point + "/"))
    return tree


def tree_differences(want, got):
    """One line per path where the client's tree `got` is not the disk's `want`."""
    lines = []
    for path in sorted(set(want) | set(got)):
        if want.get(path) != got.get(path):
            lines.append(f"{path}: on disk {want.get(path)}, at the client {got.get(path)}")
    return lines
