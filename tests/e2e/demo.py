"""The demo that scripts/demo runs: quillmere's whole job on loopback.

Usage (as root, in a private mount namespace): demo.py QUILLMERE_BINARY

Brings up the genuine chain of samba_chain.py (journald, smbd with
dist/smb.conf.example), starts quillmere with a docker stand-in that prints
the occ command Nextcloud would be given, writes files over SMB with
smbclient, shows what happened at each step, and stops everything it started.
"""

import os
import sys
import time

from samba_chain import EXAMPLE_SMB_CONF, STANDINS, QuillmereRun, SambaChain, wait_until

CONFIG = (b"NEXTCLOUD_CONTAINER_NAME=nextcloud\n"
          b"NEXTCLOUD_USERS=alice bob\n"
          b"NEXTCLOUD_GROUPFOLDER_IDS=1\n")
# A scan takes a while; changes that arrive meanwhile fold into one more.
SCAN_SECONDS = "1"


def say(text):
    print(f"\n== {text}", flush=True)


def show(lines, indent="   ", limit=None):
    shown = lines if limit is None or len(lines) <= limit else lines[:limit]
    # A run of equal lines is shown once, with its count.
    runs = []
    for line in shown:
        if runs and runs[-1][0] == line:
            runs[-1][1] += 1
        else:
            runs.append([line, 1])
    for line, count in runs:
        print(indent + line + (f"   (x{count})" if count > 1 else ""))
    if len(shown) < len(lines):
        print(f"{indent}... and {len(lines) - len(shown)} more like these")
    sys.stdout.flush()


class Demo:
    def __init__(self, chain, quillmere, files):
        self.chain = chain
        self.quillmere = quillmere
        self.files = files
        self.shown = 0  # lines of quillmere's output shown so far

    def new_output(self):
        lines = self.quillmere.stdout_lines()
        new, self.shown = lines[self.shown:], len(lines)
        return new

    def settled(self):
        """quillmere has run every scan it started, and nothing changed for a second."""
        def quiet():
            before = self.quillmere.stdout_lines()
            runs = sum(line.startswith("Run command: ") for line in before)
            # One result line per finished scan, on stdout for a success.
            done = sum(line.startswith("Scan done in ") for line in before)
            if runs != done:
                return False
            time.sleep(1.0)
            return self.quillmere.stdout_lines() == before
        wait_until(quiet, 60, "quillmere to finish its scans")

    def step(self, title, share, user, commands, shown_commands=None):
        say(title)
        print(f"   $ smbclient //127.0.0.1/{share} -U {user} -c '{shown_commands or commands}'")
        before = len(self.chain.audit_lines())
        self.chain.smbclient(share, user, commands, cwd=self.files)
        # journald passes lines on every 250 to 500 ms; then quillmere reacts.
        wait_until(lambda: len(self.chain.audit_lines()) > before, 30, "smbd's audit lines")
        self.settled()
        audit = self.chain.audit_lines()[before:]
        print(f"   smbd's journal (journalctl -u smbd), {len(audit)} new audit lines:")
        show(audit, "     ", limit=6)
        output = self.new_output()
        scans = sum(line.startswith("Run command: ") for line in output)
        print(f"   quillmere ({len(audit)} lines read, {scans} scan{'s' if scans != 1 else ''} run):")
        show(output, "     ")


def main(binary):
    say("Bringing up the chain in a private mount namespace")
    with SambaChain(users=("alice", "bob")) as chain:
        journal = ("systemd-journald, started by itself, files smbd's syslog lines under smbd.service"
                   if chain.mode == "journald" else
                   "a relay into systemd-journal-remote stands in for journald (no writable cgroup here)")
        print(f"   {journal}")
        print(f"   smbd on 127.0.0.1:{chain.port}, loading {os.path.relpath(EXAMPLE_SMB_CONF)}")
        print("   Samba users alice and bob, who exist only in this namespace")

        files = os.path.join(chain.tmp, "client-files")
        os.mkdir(files)
        with open(os.path.join(files, "report.txt"), "w") as f:
            f.write("Q3 numbers\n")
        with open(os.path.join(files, "notes.txt"), "w") as f:
            f.write("meeting notes\n")
        for i in range(1, 21):
            with open(os.path.join(files, f"photo{i:02}.jpg"), "wb") as f:
                f.write(os.urandom(2048))

        say("Starting quillmere, which follows `journalctl -u smbd --since now -f --all`")
        print("   docker is a stand-in that prints the occ command instead of running it")
        with QuillmereRun(binary, chain, CONFIG, os.path.join(STANDINS, "docker-print"),
                          env={"QUILLMERE_DOCKER_SLEEP": SCAN_SECONDS}) as quillmere:
            demo = Demo(chain, quillmere, files)
            print("   its output:")
            show(demo.new_output(), "     ")

            demo.step("alice saves a report into her own share [nextcloud]", "nextcloud", "alice",
                      "put report.txt; mkdir photos; rename report.txt q3-report.txt")
            demo.step("bob puts notes into the group folder's share [projects]", "projects", "bob",
                      "put notes.txt")
            demo.step("alice copies 20 photos at once: the changes fold into few scans", "nextcloud",
                      "alice", "cd photos; " + "; ".join(f"put photo{i:02}.jpg" for i in range(1, 21)),
                      "cd photos; put photo01.jpg; ...; put photo20.jpg")
            errors = quillmere.stderr().splitlines()
            if errors:
                print("   quillmere's standard error:")
                show(errors, "     ")

        say("Cleaning up")
    print("   quillmere, smbd and journald stopped by pid; the cgroup, mounts and temp files are gone")
    print("\nOn a real host, quillmere runs as the systemd unit quillmere.service; see README.md.")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: demo.py QUILLMERE_BINARY")
    main(sys.argv[1])
