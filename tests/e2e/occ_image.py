"""The image of the real-engine chain's Nextcloud container, built here.

No image can be pulled, so the root file system comes from debootstrap
(minbase, of this host's own Debian release as /etc/os-release names it,
from the Debian mirror of this machine's own apt sources)
with the PHP and the extensions that the kit's Nextcloud needs
(tests/nextcloud/README.md). The tarball is cached under
/var/cache/quillmere-test, keyed by a hash of the recipe below, so only the
first run on a machine pays for it. Nextcloud itself is not in the image: the
test sets an instance up from the kit on the host and bind-mounts it at the
same paths inside.
"""

import glob
import hashlib
import os
import shutil
import subprocess
import tempfile
import time

CACHE_DIR = os.environ.get("QUILLMERE_TEST_CACHE", "/var/cache/quillmere-test")


def host_suite(path="/etc/os-release"):
    """The codename of this host's Debian release ("bookworm", "trixie")."""
    fields = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                fields[key] = value.strip('"')
    suite = fields.get("VERSION_CODENAME") or fields.get("DEBIAN_CODENAME")
    if not suite:
        raise RuntimeError(f"{path} names no VERSION_CODENAME")
    return suite


SUITE = host_suite()
PACKAGES = ("php-cli", "php-sqlite3", "php-xml", "php-mbstring", "php-gd", "php-zip", "php-curl", "php-intl")
# Changing any of these changes the cached tarball's name.
RECIPE = f"debootstrap --variant=minbase --include={','.join(PACKAGES)} {SUITE}; " \
         "strip apt caches and lists; tar --numeric-owner"


def debian_mirror(sources=None):
    """The URI of the first Debian archive in apt's sources that serves the suite."""
    paths = sources or sorted(glob.glob("/etc/apt/sources.list") + glob.glob("/etc/apt/sources.list.d/*"))
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in text.split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    key, sep, value = line.partition(":")
                    if sep and not line.startswith(("#", " ")):
                        fields[key.strip()] = value.split()
                if fields.get("Types", ["deb"])[0:1] == ["deb"] and SUITE in fields.get("Suites", []):
                    for uri in fields.get("URIs", []):
                        return uri
        else:
            for line in text.splitlines():
                words = line.split("#", 1)[0].split()
                if words and words[0] == "deb":
                    words = [w for w in words[1:] if not w.startswith("[")]
                    if len(words) >= 2 and words[1] == SUITE:
                        return words[0]
    raise RuntimeError(f"no apt source for Debian {SUITE} in /etc/apt")


def cached_tarball():
    return os.path.join(CACHE_DIR, f"occ-base-{hashlib.sha256(RECIPE.encode()).hexdigest()[:16]}.tar")


def build_tarball(log=print):
    """The root file system tarball, built unless the cache has it. Returns its path."""
    tarball = cached_tarball()
    if os.path.exists(tarball):
        return tarball
    os.makedirs(CACHE_DIR, exist_ok=True)
    mirror = debian_mirror()
    log(f"building the container's root file system from {mirror} (cached as {tarball})")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="occ-image-", dir=CACHE_DIR)
    try:
        root = os.path.join(work, "root")
        subprocess.run(["debootstrap", "--variant=minbase", f"--include={','.join(PACKAGES)}", SUITE, root,
                        mirror], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        for junk in glob.glob(f"{root}/var/cache/apt/archives/*.deb") + glob.glob(f"{root}/var/lib/apt/lists/*_*"):
            os.remove(junk)
        part = tarball + ".part"
        subprocess.run(["tar", "--numeric-owner", "-C", root, "-cf", part, "."], check=True)
        os.rename(part, tarball)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log(f"root file system built in {time.monotonic() - started:.0f} s")
    return tarball


if __name__ == "__main__":
    print(build_tarball())
