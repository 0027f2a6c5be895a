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


def make_cgroups(name):
    """A cgroup `name` of our own in each hierarchy that systemd-nspawn uses, to be removed
    afterwards: with --keep-unit, nspawn splits the cgroup it starts in into payload/ and
    supervisor/, and started in these it leaves nothing behind elsewhere."""
    made = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            fstype, options = fields[fields.index("-") + 1], fields[-1]
            if fstype == "cgroup2" or (fstype == "cgroup" and "name=systemd" in options):
                path = os.path.join(fields[4], name)
                os.mkdir(path)
                made.append(path)
    return made


def enter_cgroups(paths):
    """For preexec_fn: the child joins the cgroups of `paths`."""
    for path in paths:
        with open(os.path.join(path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
