"""The one writer of configuration files for the binary, used by tests and benchmarks."""

import json
import pathlib

from support.net import free_port


def write_config(path, cluster=None, **fields):
    """Writes a configuration file at `path` and returns its path.

    With a cluster the file starts from a working configuration: the cluster's normal
    role and database, a free port of 127.0.0.1 to listen on and a log file beside the
    configuration. `fields` then replace keys, and a field given as None leaves its key
    out. Without a cluster the file holds exactly `fields`.
    """
    path = pathlib.Path(path)
    config = {}
    if cluster is not None:
        config = {
            "db_addr": cluster.host,
            "db_port": cluster.port,
            "db_username": cluster.user,
            "db_password": cluster.password,
            "db_name": cluster.dbname,
            "listen_addr": f"127.0.0.1:{free_port()}",
            "log_path": str(path.parent / "liftpass.log"),
        }
    for key, value in fields.items():
        if value is None:
            config.pop(key, None)
        else:
            config[key] = value
    path.write_text(json.dumps(config, ensure_ascii=False, indent=4))
    return path
