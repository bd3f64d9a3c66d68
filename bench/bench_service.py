"""What the service benchmarks share: a throwaway PostgreSQL cluster whose user table
`liftpass updatedb` created, a configuration for it, and the clean-up. The cluster,
the configuration writer and the server process come from the test support package."""

import contextlib
import dataclasses
import os
import pathlib
import shutil
import tempfile
import time

from support.cluster import Cluster
from support.config import write_config
from support.server import updatedb


@dataclasses.dataclass
class Setup:
    work: pathlib.Path    # a temporary directory for the run's files
    cluster: Cluster
    config_path: pathlib.Path  # listen_addr is 127.0.0.1:port, a free port
    updatedb_seconds: float


def timeout_fields():
    """The main listener's time-out keys from TIMEOUTS="header,idle,body" (seconds, as the
    package ships them: 60,75,60); none when TIMEOUTS is unset or empty."""
    setting = os.environ.get("TIMEOUTS", "")
    if not setting:
        return {}
    header, idle, body = (int(value) for value in setting.split(","))
    return {"header_timeout_seconds": header, "idle_timeout_seconds": idle,
            "body_timeout_seconds": body}


@contextlib.contextmanager
def database_ready(liftpass, prefix, fields=None):
    """Yields a Setup; removes the cluster and the directory afterwards. `fields` (keys of
    the configuration) replace those of the plain set-up, the time-outs included."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    cluster = Cluster()
    try:
        cluster.start()
        timeouts = timeout_fields()
        if timeouts:
            print("time-outs on: " + ", ".join(f"{k} {v}" for k, v in timeouts.items()),
                  flush=True)
        config_path = write_config(work / "config.json", cluster, **{**timeouts, **(fields or {})})
        start = time.monotonic()
        updatedb(config_path, binary=liftpass, cwd=work)
        yield Setup(work, cluster, config_path, time.monotonic() - start)
    finally:
        cluster.remove()
        shutil.rmtree(work, ignore_errors=True)
