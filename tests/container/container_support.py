"""What the container tests share: podman with the runtime this machine needs, and resource
limits a container can start with here."""

import pathlib
import resource
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
BASE = "debian:bookworm-slim"


def podman(*args, check=True, timeout=600):
    """Runs podman with runc (crun refuses this machine's hybrid cgroups)."""
    result = subprocess.run(["podman", "--runtime", "runc", *args], capture_output=True,
                            text=True, timeout=timeout)
    if check:
        assert result.returncode == 0, \
            f"podman {' '.join(args)} exited {result.returncode}:\n{result.stdout}{result.stderr}"
    return result


def limit_values():
    """(descriptors, processes) within this process's hard limits: podman's defaults exceed
    them on some machines, and then the container does not start."""
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    pid_max = int(pathlib.Path("/proc/sys/kernel/pid_max").read_text())
    if nofile == resource.RLIM_INFINITY:
        nofile = 1048576
    if nproc == resource.RLIM_INFINITY or nproc > pid_max:
        nproc = pid_max
    return nofile, nproc


def limits():
    """The --ulimit options of limit_values()."""
    nofile, nproc = limit_values()
    return ["--ulimit", f"nofile={nofile}:{nofile}", "--ulimit", f"nproc={nproc}:{nproc}"]
