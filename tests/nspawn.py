"""What the tests that boot a machine with systemd-nspawn share."""

import os


def machine_leader(nspawn_pid):
    """The pid of the machine's own systemd among systemd-nspawn's descendants, or None while
    it has not started."""
    todo = [str(nspawn_pid)]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "systemd" and pid != str(nspawn_pid):
                    return int(pid)
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo += f.read().split()
        except OSError:
            pass
    return None


def log_tail(path, size=3000):
    """The end of systemd-nspawn's log, to show why a machine did not come up."""
    with open(path, errors="replace") as f:
        return f.read()[-size:]
