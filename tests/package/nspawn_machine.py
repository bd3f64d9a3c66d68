"""A root file system booted with systemd as PID 1, in a container of its own.

systemd-nspawn boots a throwaway copy (--ephemeral) of a root file system tarball, with no
network but its own loopback. There is no systemd on the host to register with, so nspawn
runs in a cgroup made for it here (--keep-unit, --register=no); commands reach inside
through the namespaces of the container's PID 1 (nsenter), which machinectl cannot do
without a host systemd.

The tarball is unpacked into a tmpfs that only nspawn's mount namespace sees: when nspawn
ends the namespace goes, and the unpacked tree and the ephemeral copy with it, whatever
state the container was left in.
"""

import os
import pathlib
import signal
import subprocess

from support.polling import wait_until

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CGROUP_ROOT = pathlib.Path("/sys/fs/cgroup")

# Runs as the nspawn process: joins the machine's cgroups, mounts the tmpfs in a mount
# namespace of its own (unshare), unpacks the tree and becomes nspawn.
BOOT_SCRIPT = r"""set -e
cgroups=$1 mnt=$2 tarball=$3 name=$4
for dir in $cgroups; do echo $$ > "$dir/cgroup.procs"; done
mount -t tmpfs -o mode=0755 "$name" "$mnt"
mkdir "$mnt/root"
tar --zstd -xpf "$tarball" -C "$mnt/root" --numeric-owner
exec systemd-nspawn --quiet --boot --register=no --keep-unit --private-network --ephemeral \
    --console=read-only --machine="$name" -D "$mnt/root"
"""


def cgroup_hierarchies():
    """The hierarchies nspawn's cgroup must exist in: the unified one alone, or the named
    systemd one and the unified one of a hybrid layout."""
    if (CGROUP_ROOT / "cgroup.controllers").exists():
        return [CGROUP_ROOT]
    return [CGROUP_ROOT / h for h in ("systemd", "unified") if (CGROUP_ROOT / h).is_dir()]


def processes_in(cgroup):
    """The processes of a cgroup and of every cgroup below it."""
    pids = []
    for procs in cgroup.rglob("cgroup.procs"):
        pids += [int(p) for p in procs.read_text().split()]
    return pids


class Machine:
    def __init__(self, workdir, name):
        self.name = name
        self.workdir = pathlib.Path(workdir)
        self.console = self.workdir / "console.log"
        self.cgroups = [h / name for h in cgroup_hierarchies()]
        self.process = None
        self.leader = None

    def boot(self, tarball):
        """Starts the container and waits until its systemd has finished booting."""
        for cgroup in self.cgroups:
            cgroup.mkdir()
        mnt = self.workdir / "mnt"
        mnt.mkdir()
        with open(self.console, "wb") as console:
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", BOOT_SCRIPT,
                 "boot", " ".join(map(str, self.cgroups)), str(mnt), str(tarball), self.name],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        self.leader = wait_until(self._find_leader, "the container's PID 1", timeout=60)
        state = wait_until(self._booted, "the container to boot", timeout=120)
        assert state in ("running", "degraded"), state
        return self

    def _find_leader(self):
        assert self.process.poll() is None, (
            f"nspawn ended with {self.process.returncode}:\n{self.console.read_text(errors='replace')}")
        try:
            children = pathlib.Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
            pids = children.read_text().split()
        except FileNotFoundError:
            return None
        # nspawn's only child is the container's init; before that, the unpacking.
        for pid in pids:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                return int(pid)
        return None

    def _booted(self):
        result = self.run("systemctl", "is-system-running", "--wait", check=False)
        return result.stdout.strip() if result.stdout.strip() not in ("", "offline") else None

    def run(self, *args, check=True, input=None, timeout=120):
        """Runs a command inside, as root, with a plain environment; checks its status."""
        command = ["nsenter", "-t", str(self.leader), "-a", "env", "-i", f"PATH={PATH}",
                   "LANG=C.UTF-8", *args]
        result = subprocess.run(command, capture_output=True, encoding="utf-8",
                                errors="replace", input=input, timeout=timeout)
        if check:
            assert result.returncode == 0, (
                f"{' '.join(args)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def kill(self, pid, signal_name):
        """Sends a signal to a process of the container, named by its PID there. The host's
        kill in the container's PID namespace: minbase has none of its own."""
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-p", "--", "kill",
                                 f"-{signal_name}", str(pid)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr

    def processes_named(self, comm):
        """The host PIDs of the container's processes whose name is `comm`."""
        found = []
        for pid in {p for c in self.cgroups for p in processes_in(c)}:
            try:
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == comm:
                    found.append(pid)
            except FileNotFoundError:
                pass
        return found

    def path(self, inside):
        """A path inside the container, as the host reaches it."""
        return pathlib.Path(f"/proc/{self.leader}/root") / inside.lstrip("/")

    def stop(self):
        """Shuts the container down and removes its cgroups. Returns the processes that
        were still left after nspawn had ended (killed here); none after a clean shutdown."""
        if self.process is not None and self.process.poll() is None:
            # nspawn turns SIGTERM into an orderly shutdown of the booted system.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                for pid in [p for c in self.cgroups if c.exists() for p in processes_in(c)]:
                    os.kill(pid, signal.SIGKILL)
                self.process.wait(timeout=30)
        strays = sorted({p for c in self.cgroups if c.exists() for p in processes_in(c)})
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for cgroup in self.cgroups:
            if cgroup.exists():
                wait_until(lambda: not processes_in(cgroup), f"{cgroup} to empty", timeout=30)
                below = [p for p in cgroup.rglob("*") if p.is_dir()]
                for directory in sorted(below, key=lambda p: len(p.parts), reverse=True):
                    directory.rmdir()
                cgroup.rmdir()
        return strays
