"""What the service benchmarks share: a throwaway PostgreSQL cluster with the user
table created by `liftpass updatedb`, a configuration for it, and the clean-up."""

import contextlib
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from liftpass_server import free_port, write_config  # noqa: E402
from pg_cluster import Cluster  # noqa: E402


@dataclasses.dataclass
class Setup:
    work: str            # a temporary directory for the run's files
    cluster: Cluster
    config_path: str     # listen_addr is 127.0.0.1:port
    port: int
    updatedb_seconds: float


@contextlib.contextmanager
def database_ready(liftpass, prefix):
    """Yields a Setup; removes the cluster and the directory afterwards."""
    work = tempfile.mkdtemp(prefix=prefix)
    cluster = Cluster()
    try:
        cluster.start()
        port = free_port()
        config_path = os.path.join(work, "config.json")
        write_config(pathlib.Path(config_path), cluster, listen_addr=f"127.0.0.1:{port}")
        start = time.monotonic()
        subprocess.run([liftpass, "updatedb", "-config", config_path], cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        yield Setup(work, cluster, config_path, port, time.monotonic() - start)
    finally:
        cluster.remove()
        shutil.rmtree(work, ignore_errors=True)


def stop(proc):
    """Ends a server process: politely first, then for sure."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
